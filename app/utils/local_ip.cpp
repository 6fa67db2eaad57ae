#include "local_ip.h"

#include "utils/errors.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <algorithm>
#include <array>
#include <utility>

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
// Windows names them in words anywhere in the name; Linux by the prefix of a short kernel name (virbr0,
// br-1a2b3c, tun0, wg0), which is matched at the start only: "tap" inside a word is no tap device.
bool isVirtualName(const QString &name) {
    static const char *const fragments[] = {
        "vethernet",        "wsl",  "hyper-v", "virtualbox", "vmware",    "vmnet",    "docker", "loopback",
        "bluetooth",        "tap-", "vpn",     "wireguard",  "tailscale", "zerotier", "radmin", "npcap",
        "pseudo-interface",
    };
    static const char *const prefixes[] = {
        "virbr", "docker", "br-",    "veth",    "tun",   "tap", "wg",
        "lxc",   "lxd",    "podman", "vboxnet", "vmnet", "zt",  "tailscale",
    };
    const QString lower = name.toLower();
    return std::any_of(std::begin(fragments), std::end(fragments),
                       [&](const char *fragment) { return lower.contains(QLatin1String(fragment)); }) ||
           std::any_of(std::begin(prefixes), std::end(prefixes),
                       [&](const char *prefix) { return lower.startsWith(QLatin1String(prefix)); });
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

std::optional<QString> pickLanAddress(const QList<InterfaceAddress> &entries,
                                      const QStringList &defaultRouteInterfaces) {
    QList<InterfaceAddress> usable;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(usable), isUsable);
    if (usable.isEmpty())
        return std::nullopt;
    // Where the default route leads is where the LAN is; a virtual switch with a nicer-looking address
    // (192.168.122.1 beside a 10.x LAN) must not win over it.
    const auto routeRank = [&](const InterfaceAddress &entry) {
        const qsizetype at = defaultRouteInterfaces.indexOf(entry.interfaceName);
        return at < 0 ? defaultRouteInterfaces.size() : at;
    };
    std::stable_sort(usable.begin(), usable.end(), [&](const InterfaceAddress &x, const InterfaceAddress &y) {
        const qsizetype rx = routeRank(x);
        const qsizetype ry = routeRank(y);
        if (rx != ry)
            return rx < ry;
        const int sx = score(x);
        const int sy = score(y);
        if (sx != sy)
            return sx > sy;
        return x.address < y.address;
    });
    return usable.first().address;
}

QStringList defaultRouteInterfaces(const QByteArray &routeTable) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask …, numbers in hexadecimal but
    // the metric, after a header line.
    constexpr uint routeUp = 0x1;
    struct Route {
        QString interface;
        qlonglong metric;
    };
    QList<Route> routes;
    const QList<QByteArray> lines = routeTable.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> columns = lines[i].simplified().split(' ');
        if (columns.size() < 8)
            continue;
        bool destinationOk = false, flagsOk = false, metricOk = false, maskOk = false;
        const uint destination = columns[1].toUInt(&destinationOk, 16);
        const uint flags = columns[3].toUInt(&flagsOk, 16);
        const qlonglong metric = columns[6].toLongLong(&metricOk, 10);
        const uint mask = columns[7].toUInt(&maskOk, 16);
        if (!destinationOk || !flagsOk || !metricOk || !maskOk)
            continue;
        if (destination != 0 || mask != 0 || !(flags & routeUp))
            continue;
        routes.append({QString::fromUtf8(columns[0]), metric});
    }
    std::stable_sort(routes.begin(), routes.end(),
                     [](const Route &a, const Route &b) { return a.metric < b.metric; });
    QStringList names;
    for (const Route &route : routes)
        if (!names.contains(route.interface))
            names.append(route.interface);
    return names;
}

namespace {

// The interfaces of this system's default routes; none where the table can't be read (it exists on Linux
// only).
QStringList systemDefaultRouteInterfaces() {
    QFile table(QStringLiteral("/proc/net/route"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    return defaultRouteInterfaces(table.readAll());
}

} // namespace

std::optional<QString> currentLanAddress() {
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    // Every working system has at least its loopback interface; an empty list means the listing failed.
    if (interfaces.isEmpty())
        throw NetworkError(-1, QStringLiteral("The network interfaces could not be listed"));
    const QStringList routed = systemDefaultRouteInterfaces();
    QList<InterfaceAddress> entries;
    QList<std::pair<qsizetype, QString>> ranked; // the same interfaces under the names the entries carry
    for (const QNetworkInterface &interface : interfaces) {
        const QString name = interface.humanReadableName();
        if (const qsizetype rank = routed.indexOf(interface.name()); rank >= 0)
            ranked.append({rank, name});
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.isNull() || ip.isLoopback() || ip.isLinkLocal())
                continue;
            entries.append({name, ip.toString()});
        }
    }
    std::sort(ranked.begin(), ranked.end());
    QStringList routedNames;
    for (const auto &[rank, name] : ranked)
        routedNames.append(name);
    return pickLanAddress(entries, routedNames);
}
