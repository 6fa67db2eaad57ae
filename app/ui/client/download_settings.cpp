/*
 * Answers the download folder sheet's questions through a replaceable set of callbacks, which
 * setAppState binds to an application state. Choosing and resetting share one path: a detached
 * coroutine awaits the store callback, then asks the sheet to close if the model still exists.
 */
#include "download_settings.h"

#include "ui/detached_task.h"
#include "utils/alive.h"

#include <QDir>
#include <QPointer>

DownloadSettingsModel::DownloadSettingsModel(QObject *parent) : QObject(parent) {}

void DownloadSettingsModel::setBackend(Backend value) {
    backend = std::move(value);
    emit changed();
}

void DownloadSettingsModel::setAppState(AppState *value) {
    state.follow(value);
    // The callbacks can outlive the state, so they hold a guarded pointer: once it is gone, the
    // label is empty, no folder is reported and storing does nothing.
    const QPointer<AppState> s = value;
    Backend b;
    b.locationLabel = [s] { return s ? s->downloadLocationLabel() : QString(); };
    b.downloadDir = [s] { return s ? s->downloadDir() : std::nullopt; };
    b.setDownloadDir = [s](std::optional<QString> folder) -> QCoro::Task<void> {
        if (s)
            co_await s->setDownloadDir(folder);
    };
    setBackend(b);
    emit appStateChanged();
}

QString DownloadSettingsModel::currentText() const {
    return QStringLiteral("Currently saving to: ") +
           (backend.locationLabel ? backend.locationLabel() : QString());
}

bool DownloadSettingsModel::canReset() const {
    return backend.downloadDir && backend.downloadDir().has_value();
}

QCoro::Task<void> DownloadSettingsModel::chooseFolder(QUrl folder) {
    const QString path = folder.isLocalFile() ? folder.toLocalFile() : QString();
    if (path.isEmpty())
        co_return;
    const Alive self(this);
    // Copied into the coroutine because the callback may itself be a coroutine lambda whose
    // captures live in the function object; replacing the backend or destroying the model mid-wait
    // must not free them.
    const auto store = backend.setDownloadDir;
    co_await store(path);
    if (self)
        emit self->closeRequested();
}

QCoro::Task<void> DownloadSettingsModel::reset() {
    const Alive self(this);
    const auto store = backend.setDownloadDir;
    co_await store(std::nullopt);
    if (self)
        emit self->closeRequested();
}

QString DownloadSettingsModel::pickerStartFolder() const {
    const std::optional<QString> dir = backend.downloadDir ? backend.downloadDir() : std::nullopt;
    // A stored but empty path falls back to home too.
    return dir && !dir->isEmpty() ? *dir : QDir::homePath();
}

void DownloadSettingsModel::folderChosen(const QUrl &folder) {
    runDetached(this, "Download folder", chooseFolder(folder));
}

void DownloadSettingsModel::resetToSystem() {
    runDetached(this, "Download folder", reset());
}
