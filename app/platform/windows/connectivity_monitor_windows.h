#pragma once

#include "platform/connectivity_monitor.h"

#include <windows.h>

// IP interface and address changes as Windows reports them (NotifyIpInterfaceChange,
// NotifyUnicastIpAddressChange), delivered on the event loop of
// the thread that created the monitor.
class WindowsConnectivityMonitor : public ConnectivityMonitor {
    Q_OBJECT
public:
    explicit WindowsConnectivityMonitor(QObject *parent = nullptr);
    ~WindowsConnectivityMonitor() override;

private:
    HANDLE interfaceNotification = nullptr;
    HANDLE addressNotification = nullptr;
};
