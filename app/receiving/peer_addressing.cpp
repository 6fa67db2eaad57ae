/*
 * Works out which base URLs to try for a peer, and in what order. baseUrls merges what discovery
 * sees, the relay setting and two tables, which callers fill by reporting each attempt through
 * failed and answered. Those reports are matched by the exact URL text, so they must carry the
 * string handed out here.
 */
#include "peer_addressing.h"

#include "protocol/routes.h"

PeerAddressing::PeerAddressing(Sources value) : sources(std::move(value)) {}

QDateTime PeerAddressing::now() const {
    return sources.clock ? sources.clock() : QDateTime::currentDateTime();
}

std::optional<QString> PeerAddressing::relayBaseFor(const QString &peerId) const {
    QString url = sources.relayUrl ? sources.relayUrl().trimmed() : QString();
    if (url.isEmpty())
        return std::nullopt;
    if (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url + QString::fromStdString(protocol::relay::hostBase(peerId.toStdString()));
}

bool PeerAddressing::recentlyFailed(const QString &baseUrl) {
    const auto it = failures.constFind(baseUrl);
    if (it == failures.constEnd())
        return false;
    // The end of the window counts as inside it: a failure exactly 120 s old still holds the
    // address back. A later lookup erases the entry, so the table is pruned as it is read.
    if (it.value().msecsTo(now()) <= std::chrono::milliseconds(lanFailureWindow).count())
        return true;
    failures.remove(baseUrl);
    return false;
}

QStringList PeerAddressing::lanAddresses(const QString &peerId) const {
    QStringList urls;
    if (!sources.livePeers)
        return urls;
    for (const Peer &p : sources.livePeers())
        if (p.id == peerId && p.onLan && !urls.contains(p.baseUrl()))
            urls.append(p.baseUrl());
    return urls;
}

QStringList PeerAddressing::baseUrls(const Peer &peer) {
    QStringList lan = lanAddresses(peer.id);
    if (lan.isEmpty() && peer.onLan)
        lan.append(peer.baseUrl());
    // removeOne is test and removal in one: the remembered address moves to the front only while
    // it is still listed.
    if (const QString known = lastAnswered.value(peer.id); lan.removeOne(known))
        lan.prepend(known);
    QStringList urls;
    QStringList heldBack;
    for (const QString &url : std::as_const(lan))
        (recentlyFailed(url) ? heldBack : urls).append(url);
    // Addresses without a recent failure take the four places first. With three of them and three
    // failed ones, the result is the three, the relay, then one failed.
    urls = urls.mid(0, maxLanAddresses);
    heldBack = heldBack.mid(0, maxLanAddresses - urls.size());
    if (const auto relayUrl = relayBaseFor(peer.id); relayUrl && !urls.contains(*relayUrl))
        urls.append(*relayUrl);
    return urls + heldBack;
}

std::optional<QString> PeerAddressing::baseUrl(const Peer &peer) {
    const QStringList urls = baseUrls(peer);
    if (urls.isEmpty())
        return std::nullopt;
    return urls.first();
}

bool PeerAddressing::isRelayAddress(const QString &peerId, const QString &baseUrl) const {
    const auto relay = relayBaseFor(peerId);
    return relay && *relay == baseUrl;
}

void PeerAddressing::failed(const QString &peerId, const QString &baseUrl) {
    if (!isRelayAddress(peerId, baseUrl))
        failures.insert(baseUrl, now());
}

void PeerAddressing::answered(const QString &peerId, const QString &baseUrl) {
    if (isRelayAddress(peerId, baseUrl))
        return;
    failures.remove(baseUrl);
    lastAnswered.insert(peerId, baseUrl);
}
