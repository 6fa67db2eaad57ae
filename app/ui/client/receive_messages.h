#pragma once

#include "models/download_record.h"

#include <QPointer>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

class OrvaneSnackbarQueue;

// How the receiving screens reach the window's transient messages. The functions keep only a guarded
// pointer to the queue, so a message can still be told after the page that asked for it has closed.
namespace ReceiveMessages {

std::function<void(const QString &)> notifier(OrvaneSnackbarQueue *queue);

// A message that stays with an "Open" action; the action runs `open` on the location and tells a
// failure as "Could not open: " + its text.
std::function<void(const QString &, const SavedLocation &)>
savedNotifier(OrvaneSnackbarQueue *queue, std::function<QCoro::Task<void>(SavedLocation)> open);

// Runs an open action; a failure becomes "Could not open: " + its text.
QCoro::Task<void> safeOpen(std::function<QCoro::Task<void>()> action,
                           std::function<void(const QString &)> notify);

} // namespace ReceiveMessages
