#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// One address of one network interface.
struct InterfaceAddress {
    QString interfaceName; // as the operating system names it, e.g. "Wi-Fi" or "vEthernet (WSL)"
    QString address;       // usual text form; dotted decimal for IPv4
};

// This host's most likely reachable LAN address, from the interfaces the system lists now (loopback and
// link-local addresses left out), those holding a default route first. Nothing when no address is
// usable. Throws NetworkError when the interfaces cannot be listed.
std::optional<QString> currentLanAddress();

// The best usable address of the entries; nothing when none is usable. Addresses of the interfaces
// named in `defaultRouteInterfaces` (best route first) come before all others, in that order.
std::optional<QString> pickLanAddress(const QList<InterfaceAddress> &entries,
                                      const QStringList &defaultRouteInterfaces = {});

// The interfaces that hold an IPv4 default route, lowest metric first, from the routing table in the
// text form of /proc/net/route. Malformed lines are passed over.
QStringList defaultRouteInterfaces(const QByteArray &routeTable);

// Whether the text is a dotted IPv4 address that can belong to a device on a local network.
bool isPlausibleLanAddress(const QString &text);
