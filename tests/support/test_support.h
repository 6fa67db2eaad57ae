#pragma once

#include "index/file_index.h"
#include "settings/settings_service.h"

#include <QByteArray>
#include <QDateTime>
#include <QEventLoop>
#include <QString>
#include <QStringList>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Writes `data` to `path`, making its folder first; with `modified`, the file gets that modification time.
void writeFile(const QString &path, const QByteArray &data, std::optional<QDateTime> modified = {});

// Opens a settings store in a temporary folder with secrets in a private file: never the user's own.
std::unique_ptr<SettingsService> makeTestSettings(const QString &configDir);

namespace testdetail {
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &error, bool &done,
                        QEventLoop &loop) {
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

inline QCoro::Task<void> drive(QCoro::Task<void> task, std::exception_ptr &error, bool &done,
                               QEventLoop &loop) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
} // namespace testdetail

// Runs a coroutine to completion on a local event loop and passes its exception on (QCoro::waitFor
// never returns when the coroutine throws after suspending).
template <typename T> T runTask(QCoro::Task<T> task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        testdetail::drive(std::move(task), error, done, loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        testdetail::drive(std::move(task), result, error, done, loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

// Everything each index entry holds, one line per entry, in the order of files(): two indexes with
// equal contents hold the same files with the same metadata.
QStringList contents(const FileIndex &index);

// Makes `dir` refuse changes, also to the superuser (a read-only bind mount in a mount namespace of
// this process when running as root); false when that cannot be done here, as on Windows.
bool makeUndeletable(const QString &dir);
void restoreDeletable(const QString &dir);

// Moves this process into a new network namespace with loopback and one LAN interface (a veth pair)
// holding `lanAddress`/24. Needs root on Linux; false when that cannot be done here.
bool enterPrivateNetwork(const QString &lanAddress);
