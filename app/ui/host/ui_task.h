#pragma once

#include "utils/errors.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <qcoro/qcorotask.h>

// Runs an operation started from a screen. The screen may be gone by the time it ends, so `done` and
// `failed` run only while `owner` still exists. A failure arrives as the text people are shown.
namespace uitask {

inline QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError &e) {
        return e.text();
    } catch (const FileSystemError &e) {
        return e.message();
    } catch (const NetworkError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Something went wrong");
    }
}

inline QCoro::Task<void> run(QPointer<QObject> owner, QCoro::Task<void> task, std::function<void()> done,
                             std::function<void(const QString &)> failed) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (!owner)
        co_return;
    if (error) {
        if (failed)
            failed(errorText(error));
    } else if (done) {
        done();
    }
}

} // namespace uitask
