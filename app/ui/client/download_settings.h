#pragma once

#include "app_state.h"
#include "ui/app_state_follower.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

// The download folder sheet: where files go now, choosing another folder, and going back to the
// system's downloads folder while a folder of one's own is stored.
class DownloadSettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString currentText READ currentText NOTIFY changed)
    Q_PROPERTY(bool canReset READ canReset NOTIFY changed)
    Q_PROPERTY(QString pickerAcceptLabel READ pickerAcceptLabel CONSTANT)
    // Where the folder picker opens: the folder in use when one was chosen, else the home folder.
    Q_PROPERTY(QString pickerStartFolder READ pickerStartFolder NOTIFY changed)
    // Following an application state, the sheet changes whenever its downloads area does.
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
public:
    struct Backend {
        std::function<QString()> locationLabel;
        std::function<std::optional<QString>()> downloadDir;
        std::function<QCoro::Task<void>(std::optional<QString> folder)> setDownloadDir;
    };

    explicit DownloadSettingsModel(QObject *parent = nullptr);

    void setBackend(Backend value);
    AppState *appState() const { return state; }
    void setAppState(AppState *value);

    QString currentText() const;
    bool canReset() const;
    QString pickerAcceptLabel() const { return QStringLiteral("Save downloads here"); }
    QString pickerStartFolder() const;

    // The folder picker closed with a folder (an empty or non-local address counts as none).
    QCoro::Task<void> chooseFolder(QUrl folder);
    QCoro::Task<void> reset();
    Q_INVOKABLE void folderChosen(const QUrl &folder);
    Q_INVOKABLE void folderPathChosen(const QString &path) { folderChosen(QUrl::fromLocalFile(path)); }
    Q_INVOKABLE void resetToSystem();
    // The stored values changed elsewhere.
    Q_INVOKABLE void refresh() { emit changed(); }

signals:
    void appStateChanged();
    void changed();
    // Storing has finished; the sheet closes.
    void closeRequested();

private:
    Backend backend;
    AppStateFollower state{this, StateArea::downloads, [this] { emit changed(); }};
};
