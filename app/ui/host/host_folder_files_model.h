#pragma once

#include "app_state.h"
#include "models/shared_file.h"
#include "ui/app_state_follower.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QString>
#include <qqmlintegration.h>

// The files listed in an expanded folder tile: the first 200 of the folder's files in index order, and
// a count of the rest.
class HostFolderFilesModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
    Q_PROPERTY(int total READ total NOTIFY contentChanged)
    Q_PROPERTY(QString moreText READ moreText NOTIFY contentChanged)
public:
    enum Role { NameRole = Qt::UserRole + 1, InnerPathRole, SizeRole };

    explicit HostFolderFilesModel(QObject *parent = nullptr);

    AppState *appState() const { return state; }
    void setAppState(AppState *appState);
    QString label() const { return folderLabel; }
    void setLabel(const QString &label);
    // Every file of the folder, listed or not.
    int total() const { return totalCount; }
    // "…and N more" when more files exist than are listed, otherwise empty.
    QString moreText() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void appStateChanged();
    void labelChanged();
    void contentChanged();

private:
    void rebuild();

    AppStateFollower state{this, [this] { rebuild(); }};
    QString folderLabel;
    QList<SharedFile> listed;
    int totalCount = 0;
};
