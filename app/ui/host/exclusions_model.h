#pragma once

#include "app_state.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QStringList>
#include <optional>
#include <qqmlintegration.h>

// The subfolder tree of one shared folder with a tick per subfolder. A ticked subfolder hides itself and
// everything below it. Ticks stay here until save() hands the sorted list to the application state.
// The list is loaded once when the screen opens; the state's later changes are not followed.
class ExclusionsModel : public QAbstractListModel, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY folderChanged)
    Q_PROPERTY(QString folderPath READ folderPath WRITE setFolderPath NOTIFY folderChanged)
    Q_PROPERTY(QString folderLabel READ folderLabel WRITE setFolderLabel NOTIFY folderChanged)
    Q_PROPERTY(
        QStringList initialExclusions READ initialExclusions WRITE setInitialExclusions NOTIFY folderChanged)
    Q_PROPERTY(QString title READ title NOTIFY folderChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY stateChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY stateChanged)
public:
    enum Role { PathRole = Qt::UserRole + 1, NameRole, DepthRole, SubtitleRole, TickedRole, EnabledRole };

    explicit ExclusionsModel(QObject *parent = nullptr);

    AppState *appState() const { return state; }
    void setAppState(AppState *appState);
    QString folderPath() const { return path; }
    void setFolderPath(const QString &folderPath);
    QString folderLabel() const { return label; }
    void setFolderLabel(const QString &folderLabel);
    QStringList initialExclusions() const { return initial; }
    // Also resets the ticks to these.
    void setInitialExclusions(const QStringList &list);

    QString title() const { return QStringLiteral("Exclude in ") + label; }
    bool loading() const { return !subdirs.has_value(); }
    bool empty() const { return subdirs && subdirs->isEmpty(); }
    bool canSave() const { return subdirs.has_value() && !saving; }

    // Asks the file index for the subfolders; done by itself once QML has set the properties.
    Q_INVOKABLE void load();
    // Ticks or unticks the path; a path under a ticked folder cannot change.
    Q_INVOKABLE void toggle(const QString &subdir);
    Q_INVOKABLE void save();
    // The exclusions save() stores: sorted by code unit.
    Q_INVOKABLE QStringList excludedList() const;

    bool isTicked(const QString &subdir) const;
    bool excludedByAncestor(const QString &subdir) const;
    static int depth(const QString &subdir) { return int(subdir.count(QLatin1Char('/'))); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void classBegin() override {}
    void componentComplete() override { load(); }

signals:
    void folderChanged();
    void stateChanged();
    void saved();
    void failed(const QString &message);

private:
    static QCoro::Task<void> fetch(QPointer<ExclusionsModel> self, QPointer<AppState> state, QString path);
    void arrived(QStringList list);

    QPointer<AppState> state;
    QString path;
    QString label;
    QStringList initial;
    QSet<QString> excluded;
    std::optional<QStringList> subdirs;
    bool requested = false;
    bool saving = false;
};
