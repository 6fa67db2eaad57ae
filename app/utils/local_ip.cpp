/*
 * Chooses the IPv4 address under which other devices on the local network can most likely reach
 * this one. currentLanAddress() collects the addresses of the system's interfaces, and
 * pickLanAddress() filters them with isUsable(), orders them by score() and returns the best.
 * Having no usable address is a normal result, told as nullopt, while a failed listing throws. The
 * choice depends only on the entries passed in, so it can be tried with made-up lists.
 */
#include "local_ip.h"

#include "utils/errors.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <algorithm>
#include <array>

namespace {

using Octets = std::array<int, 4>;

// Accepts exactly four decimal numbers from 0 to 255. IPv6 text fails here, which is how such
// addresses drop out of the choice.
std::optional<Octets> octets(const QString &text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    Octets result{};
    for (int i = 0; i < 4; ++i) {
        const QString &part = parts[i];
        // Digits are checked first because toUInt() also takes forms such as "+1" or surrounding
        // spaces.
        if (part.isEmpty() || !std::all_of(part.begin(), part.end(), [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            }))
            return std::nullopt;
        bool ok = false;
        const uint value = part.toUInt(&ok);
        if (!ok || value > 255)
            return std::nullopt;
        result[i] = int(value);
    }
    return result;
}

// Adapters of hypervisors, containers, tunnels and Bluetooth rarely lead to the other devices of the LAN.
bool isVirtualName(const QString &name) {
    static const char *const fragments[] = {
        "vethernet",        "wsl",  "hyper-v", "virtualbox", "vmware",    "vmnet",    "docker", "loopback",
        "bluetooth",        "tap-", "vpn",     "wireguard",  "tailscale", "zerotier", "radmin", "npcap",
        "pseudo-interface",
    };
    // The name is lowered to match the fragments, which must therefore be written in lower case:
    // "vEthernet (WSL)" is found by "vethernet".
    const QString lower = name.toLower();
    return std::any_of(std::begin(fragments), std::end(fragments),
                       [&](const char *fragment) { return lower.contains(QLatin1String(fragment)); });
}

bool isUsable(const InterfaceAddress &entry) {
    return isPlausibleLanAddress(entry.address) && !isVirtualName(entry.interfaceName);
}

// Home routers hand out 192.168/16 most often, then 10/8, then 172.16/12; ".1" is usually the router itself
// or a host-only adapter.
int score(const InterfaceAddress &entry) {
    const auto o = octets(entry.address);
    if (!o)
        return 0;
    const auto [a, b, c, d] = *o;
    Q_UNUSED(c);
    // Addresses outside the private ranges stay eligible but come last.
    int result = 50;
    if (a == 192 && b == 168)
        result = 300;
    else if (a == 10)
        result = 200;
    else if (a == 172 && b >= 16 && b <= 31)
        result = 100;
    if (d == 1)
        result -= 25;
    return result;
}

} // namespace

bool isPlausibleLanAddress(const QString &text) {
    const auto o = octets(text);
    if (!o)
        return false;
    const auto [a, b, c, d] = *o;
    Q_UNUSED(c);
    // Out go unspecified and loopback addresses, then link-local ones (169.254), then multicast
    // and reserved ones from 224 up.
    if (a == 0 || a == 127)
        return false;
    if (a == 169 && b == 254)
        return false;
    if (a >= 224)
        return false;
    // In the usual /24 network these are the network's own address and its broadcast address.
    if (d == 0 || d == 255)
        return false;
    return true;
}

std::optional<QString> pickLanAddress(const QList<InterfaceAddress> &entries) {
    QList<InterfaceAddress> usable;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(usable), isUsable);
    if (usable.isEmpty())
        return std::nullopt;
    std::stable_sort(usable.begin(), usable.end(), [](const InterfaceAddress &x, const InterfaceAddress &y) {
        const int sx = score(x);
        const int sy = score(y);
        if (sx != sy)
            return sx > sy;
        return x.address < y.address;
    });
    return usable.first().address;
}

std::optional<QString> currentLanAddress() {
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    // Every working system has at least its loopback interface; an empty list means the listing failed.
    if (interfaces.isEmpty())
        throw NetworkError(-1, QStringLiteral("The network interfaces could not be listed"));
    QList<InterfaceAddress> entries;
    for (const QNetworkInterface &interface : interfaces) {
        const QString name = interface.humanReadableName();
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.isNull() || ip.isLoopback() || ip.isLinkLocal())
                continue;
            // An interface with several addresses gives one entry for each, all under the same
            // name.
            entries.append({name, ip.toString()});
        }
    }
    return pickLanAddress(entries);
}
