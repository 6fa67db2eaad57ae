#pragma once

#include <QList>
#include <QString>
#include <optional>

// One address of one network interface.
struct InterfaceAddress {
    QString interfaceName; // as the operating system names it, e.g. "Wi-Fi" or "vEthernet (WSL)"
    QString address;       // usual text form; dotted decimal for IPv4
};

// This host's most likely reachable LAN address, from the interfaces the system lists now (loopback and
// link-local addresses left out). Nothing when no address is usable. Throws NetworkError when the
// interfaces cannot be listed.
std::optional<QString> currentLanAddress();

// The best usable address of the entries; nothing when none is usable.
std::optional<QString> pickLanAddress(const QList<InterfaceAddress> &entries);

// Whether the text is a dotted IPv4 address that can belong to a device on a local network.
bool isPlausibleLanAddress(const QString &text);
