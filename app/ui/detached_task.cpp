/*
 * Starts a coroutine that the caller does not wait for and turns its outcome into at most one
 * callback. The exception is carried out of the catch block first, so an exception thrown by
 * `done` is not handed to `failed`.
 */
#include "detached_task.h"

#include "utils/errors.h"
#include "utils/logging.h"

#include <QPointer>
#include <exception>

namespace {
QCoro::Task<void> awaitDetached(QPointer<QObject> owner, QString what, QCoro::Task<void> task,
                                std::function<void()> done, std::function<void(const QString &)> failed) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        const QString text = errorText(error);
        qCInfo(lcUi).noquote() << what + QStringLiteral(" failed:") << text;
        // The log line above is written even when the owner is gone.
        if (owner && failed)
            failed(text);
    } else if (owner && done) {
        done();
    }
}
} // namespace

void runDetached(QObject *owner, const char *what, QCoro::Task<void> task, std::function<void()> done,
                 std::function<void(const QString &)> failed) {
    // The coroutine outlives this call, so it takes its arguments by value and `what` becomes a
    // QString of its own.
    awaitDetached(owner, QString::fromLatin1(what), std::move(task), std::move(done), std::move(failed));
}
