#pragma once

#include "platform/connectivity_monitor.h"

// IP interface and address changes as Windows reports them (NotifyIpInterfaceChange,
// NotifyUnicastIpAddressChange), delivered on the event loop of
// the thread that created the monitor.
class WindowsConnectivityMonitor : public ConnectivityMonitor {
    Q_OBJECT
public:
    explicit WindowsConnectivityMonitor(QObject *parent = nullptr);
    ~WindowsConnectivityMonitor() override;

private:
    // Notification handles (HANDLE); windows.h stays out of this header, as the socket headers must come
    // before it.
    void *interfaceNotification = nullptr;
    void *addressNotification = nullptr;
};
