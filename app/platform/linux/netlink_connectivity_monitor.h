#pragma once

#include "platform/connectivity_monitor.h"

class QSocketNotifier;

// Link and address events of the kernel's routing socket (rtnetlink), read on the Qt event loop.
// The socket belongs to the network namespace the monitor was created in.
class NetlinkConnectivityMonitor : public ConnectivityMonitor {
    Q_OBJECT
public:
    explicit NetlinkConnectivityMonitor(QObject *parent = nullptr);
    ~NetlinkConnectivityMonitor() override;

private:
    void readEvents();

    int fd = -1;
    QSocketNotifier *notifier = nullptr;
};
