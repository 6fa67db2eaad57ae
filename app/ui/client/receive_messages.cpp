/*
 * Builds callbacks that put messages into a snackbar queue and runs "open" actions so that their
 * failures end up there too. The callbacks hold the queue weakly and do nothing once it is gone.
 * For a message with an "Open" action, a small watcher object ties the action signal to that one
 * message and is removed after the action or once the message has passed.
 */
#include "receive_messages.h"

#include "receive_values.h"
#include "snackbar_queue.h"
#include "ui/detached_task.h"
#include "utils/errors.h"

namespace ReceiveMessages {

std::function<void(const QString &)> notifier(OrvaneSnackbarQueue *queue) {
    return [guarded = QPointer<OrvaneSnackbarQueue>(queue)](const QString &text) {
        if (guarded)
            guarded->show(text);
    };
}

std::function<void(const QString &, const SavedLocation &)>
savedNotifier(OrvaneSnackbarQueue *queue, std::function<QCoro::Task<void>(SavedLocation)> open) {
    return
        [guarded = QPointer<OrvaneSnackbarQueue>(queue), open](const QString &text, const SavedLocation &at) {
            if (!guarded)
                return;
            const int id = guarded->show(text, QStringLiteral("Open"));
            // Lives as long as the message: dropped once the message was shown and has gone.
            auto *watch = new QObject(guarded);
            // A message may wait behind others, so a change to another id is not yet its end. With
            // id 7 waiting behind 5, the change to 5 leaves the watcher alone, the change to 7
            // sets `seen`, and the next change to another id drops it.
            auto seen = std::make_shared<bool>(false);
            QObject::connect(guarded, &OrvaneSnackbarQueue::currentChanged, watch,
                             [queue = guarded, watch, seen, id] {
                                 if (queue->currentId() == id)
                                     *seen = true;
                                 else if (*seen)
                                     watch->deleteLater();
                             });
            QObject::connect(guarded, &OrvaneSnackbarQueue::actionTriggered, watch,
                             [queue = guarded, watch, open, at, id](int which) {
                                 if (which != id)
                                     return;
                                 // Deferred deletion lets this slot finish before its watcher and
                                 // connections go.
                                 watch->deleteLater();
                                 runDetached(nullptr, "Open saved file",
                                             safeOpen([open, at] { return open(at); }, notifier(queue)));
                             });
        };
}

QCoro::Task<void> safeOpen(std::function<QCoro::Task<void>()> action,
                           std::function<void(const QString &)> notify) {
    // The action is also called inside the `try`, so a throw before its first suspension is
    // reported like a later one.
    try {
        co_await action();
    } catch (...) {
        notify(QStringLiteral("Could not open: ") + ::errorText(std::current_exception()));
    }
}

} // namespace ReceiveMessages
