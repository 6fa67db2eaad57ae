#include "connectivity_monitor_windows.h"
#include "utils/logging.h"

#include <QDebug>
#include <QMetaObject>

// clang-format off
// The IP Helper declares its notification API only after the socket headers.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

namespace {

// Runs on a Windows worker thread: only posts to the monitor's thread. The notification is cancelled
// before the monitor goes away, and cancelling waits for callbacks in progress.
void post(PVOID context, MIB_NOTIFICATION_TYPE type) {
    if (type == MibInitialNotification)
        return;
    auto *monitor = static_cast<WindowsConnectivityMonitor *>(context);
    QMetaObject::invokeMethod(monitor, &ConnectivityMonitor::changed, Qt::QueuedConnection);
}

VOID NETIOAPI_API_ onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
    post(context, type);
}

VOID NETIOAPI_API_ onAddressChange(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE type) {
    post(context, type);
}

} // namespace

std::unique_ptr<ConnectivityMonitor> ConnectivityMonitor::create() {
    return std::make_unique<WindowsConnectivityMonitor>();
}

WindowsConnectivityMonitor::WindowsConnectivityMonitor(QObject *parent) : ConnectivityMonitor(parent) {
    DWORD status = NotifyIpInterfaceChange(AF_UNSPEC, onInterfaceChange, this, FALSE, &interfaceNotification);
    if (status != NO_ERROR) {
        interfaceNotification = nullptr;
        qCWarning(lcDiscovery).noquote()
            << "Network change notifications unavailable: error " + QString::number(status);
    }
    status = NotifyUnicastIpAddressChange(AF_UNSPEC, onAddressChange, this, FALSE, &addressNotification);
    if (status != NO_ERROR) {
        addressNotification = nullptr;
        qCWarning(lcDiscovery).noquote()
            << "Address change notifications unavailable: error " + QString::number(status);
    }
}

WindowsConnectivityMonitor::~WindowsConnectivityMonitor() {
    if (interfaceNotification)
        CancelMibChangeNotify2(interfaceNotification);
    if (addressNotification)
        CancelMibChangeNotify2(addressNotification);
}
