#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

// Runs an operation a screen started and nobody awaits. The screen may be gone by the time it ends, so
// `done` and `failed` run only while `owner` still exists (never when there is no owner). A failure is
// logged as "<what> failed: <text>" and handed to `failed` as the text people are shown.
void runDetached(QObject *owner, const char *what, QCoro::Task<void> task, std::function<void()> done = {},
                 std::function<void(const QString &)> failed = {});
