#pragma once

#include <qcoro/qcorotask.h>

// Hooks around hosting for platforms that need them; the desktop needs none.
class HostingService {
public:
    QCoro::Task<void> start() { co_return; }
    QCoro::Task<void> stop() { co_return; }
};
