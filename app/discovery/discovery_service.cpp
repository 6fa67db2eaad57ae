/*
 * Announces this host over DNS-SD and turns the adverts of other hosts into a list of peers. A
 * service found is first resolved, then filed under its peer id, and the published list is rebuilt
 * from those records; a loss takes the same path backwards. Starting and stopping are coroutines,
 * so another call may run at each co_await. For that reason the ids of the running advertisement
 * and browse are swapped out before the wait that ends them, and reports carrying a browse id
 * other than the current one are dropped.
 */
#include "discovery_service.h"

#include "utils/errors.h"
#include "utils/local_ip.h"
#include "utils/logging.h"

#include <QDebug>
#include <QStringDecoder>
#include <utility>

namespace {

// Points at the characters of `text` without copying them, so the result is valid only as long as
// they are.
QByteArrayView view(std::string_view text) {
    return QByteArrayView(text.data(), qsizetype(text.size()));
}

namespace dnsSd = protocol::dnsSd;

// A TXT value as text: nothing when the key is missing, its value empty or not valid UTF-8.
std::optional<QString> attribute(const DnsSdService &service, QByteArrayView key) {
    const auto raw = txtValue(service.txt, key);
    if (!raw || raw->isEmpty())
        return std::nullopt;
    // Stateless makes a sequence cut off at the end of the value an error, instead of holding it
    // back for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion runs when the result becomes a QString, so hasError() means something only
    // after this line.
    QString text = decoder.decode(*raw);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Why the layer refused, for the person at the screen: `what` it was asked, and the layer's own words.
DnsSdOutage refusalOf(const QString &what, const std::exception &error) {
    return DnsSdOutage{QStringLiteral("the system's DNS-SD service refused to ") + what +
                           QStringLiteral(" (") + QString::fromUtf8(error.what()) + u')',
                       QStringLiteral("reconnect to the network, which makes Sendwick try again")};
}

} // namespace

DiscoveryService::DiscoveryService(QObject *parent) : DiscoveryService(DnsSd::create(), parent) {}

DiscoveryService::DiscoveryService(std::unique_ptr<DnsSd> dnsSd, QObject *parent)
    : QObject(parent), dnsSd(std::move(dnsSd)) {
    // `this->` is needed: the parameter of the same name hides the member and has already been
    // moved from.
    connect(this->dnsSd.get(), &DnsSd::outageChanged, this, &DiscoveryService::outageChanged);
}

DiscoveryService::~DiscoveryService() = default;

std::optional<DnsSdOutage> DiscoveryService::outage() const {
    // The layer's own report wins, since it concerns both activities; after it a browse refusal
    // hides an advertisement refusal.
    if (auto reported = dnsSd->outage())
        return reported;
    return browseRefusal ? browseRefusal : advertisementRefusal;
}

void DiscoveryService::setRefusal(std::optional<DnsSdOutage> &refusal, std::optional<DnsSdOutage> value) {
    // `refusal` is one of the two refusal members. A retry refused for the same reason stops here,
    // so listeners aren't told again.
    if (refusal == value)
        return;
    if (value)
        qCInfo(lcDiscovery).noquote() << "LAN presence paused: " + value->reason;
    refusal = std::move(value);
    emit outageChanged();
}

// The arguments are taken by value because the body goes on after suspending, when a caller's
// references might no longer be valid.
QCoro::Task<void> DiscoveryService::advertise(QString deviceId, QString name, int port,
                                              std::optional<QString> ip,
                                              std::optional<QByteArray> fingerprint) {
    co_await endAdvertisement();
    QList<QByteArray> txt{txtEntry(view(dnsSd::idAttribute), deviceId.toUtf8()),
                          txtEntry(view(dnsSd::nameAttribute), name.toUtf8())};
    if (ip)
        txt.append(txtEntry(view(dnsSd::ipAttribute), ip->toUtf8()));
    if (fingerprint)
        txt.append(txtEntry(view(dnsSd::fingerprintAttribute), fingerprint->toHex()));
    // Named rather than a temporary inside co_await, which GCC 12 destroys wrongly.
    DnsSdRegistration registration{name, QString::fromLatin1(serviceType), port, txt, ip};
    DnsSd::Id id = 0;
    try {
        // Only a NetworkError becomes an outage; other exceptions reach whoever awaits this call.
        id = co_await dnsSd->registerService(std::move(registration));
    } catch (const NetworkError &e) {
        setRefusal(advertisementRefusal, refusalOf(QStringLiteral("advertise this device"), e));
        co_return;
    }
    setRefusal(advertisementRefusal, std::nullopt);
    // Another advertise may have completed while this one waited; only the newest stays.
    if (const auto older = std::exchange(advertisement, id))
        co_await dnsSd->unregisterService(*older);
    qCDebug(lcDiscovery).noquote() << "Advertising " + name + " on " +
                                          ip.value_or(QStringLiteral("<hostname>")) + ":" +
                                          QString::number(port);
}

QCoro::Task<void> DiscoveryService::stopAdvertising() {
    // Nothing is asked of the layer any more, so its refusal no longer counts. endAdvertisement()
    // leaves the refusal alone, which lets advertise() keep it until the new attempt is decided.
    setRefusal(advertisementRefusal, std::nullopt);
    co_await endAdvertisement();
}

QCoro::Task<void> DiscoveryService::endAdvertisement() {
    // The id is taken out before the wait: isAdvertising() is false at once, and a second call
    // meanwhile finds nothing to withdraw twice.
    if (const auto id = std::exchange(advertisement, std::nullopt))
        co_await dnsSd->unregisterService(*id);
}

QCoro::Task<void> DiscoveryService::startDiscovery() {
    // The old browse is disconnected before the list is emptied, so it can't refill it.
    co_await endBrowse();
    clear();
    QString type = QString::fromLatin1(serviceType);
    DnsSd::Id id = 0;
    try {
        id = co_await dnsSd->startBrowse(std::move(type));
    } catch (const NetworkError &e) {
        setRefusal(browseRefusal, refusalOf(QStringLiteral("browse"), e));
        co_return;
    }
    setRefusal(browseRefusal, std::nullopt);
    const auto older = std::exchange(browse, id);
    // endBrowse() left no connections, so these belong to a start that finished during the wait.
    // If they were kept, each report would be handled twice.
    for (const auto &connection : std::as_const(subscription))
        disconnect(connection);
    subscription = {
        connect(dnsSd.get(), &DnsSd::serviceFound, this, &DiscoveryService::onFound),
        connect(dnsSd.get(), &DnsSd::serviceResolved, this, &DiscoveryService::onResolved),
        connect(dnsSd.get(), &DnsSd::serviceLost, this, &DiscoveryService::onLost),
    };
    // A concurrent startDiscovery got its browse going first; its findings go with it.
    if (older) {
        clear();
        co_await dnsSd->stopBrowse(*older);
    }
}

QCoro::Task<void> DiscoveryService::stopDiscovery() {
    setRefusal(browseRefusal, std::nullopt);
    co_await endBrowse();
}

QCoro::Task<void> DiscoveryService::endBrowse() {
    for (const auto &connection : std::as_const(subscription))
        disconnect(connection);
    subscription.clear();
    if (const auto id = std::exchange(browse, std::nullopt))
        co_await dnsSd->stopBrowse(*id);
}

QCoro::Task<void> DiscoveryService::dispose() {
    co_await stopAdvertising();
    co_await stopDiscovery();
    // Last, so listeners stay connected while both stops are awaited. Those of outageChanged are
    // kept.
    disconnect(this, &DiscoveryService::peersChanged, nullptr, nullptr);
}

void DiscoveryService::onFound(DnsSd::Id id, const DnsSdService &service) {
    // An empty `browse` equals no id, so reports arriving after a stop are ignored. Nothing is
    // listed yet: the peer appears once serviceResolved answers.
    if (browse == id)
        dnsSd->resolve(id, service);
}

void DiscoveryService::onResolved(DnsSd::Id id, const DnsSdService &service) {
    if (browse == id)
        addOrUpdate(service);
}

void DiscoveryService::onLost(DnsSd::Id id, const DnsSdService &service) {
    if (browse != id)
        return;
    const auto peerId = attribute(service, view(dnsSd::idAttribute));
    if (!peerId)
        return;
    const auto known = adverts.find(*peerId);
    if (known == adverts.end()) {
        remove(*peerId);
        return;
    }
    // Only the advert lost goes: another one of the id (a rename, or something posing as it) may remain.
    if (known->removeIf([&](const Sighting &s) { return s.instance == service.name; }) == 0)
        return;
    // An id must not stay listed with no adverts, because publish() takes the first one of each.
    if (known->isEmpty())
        remove(*peerId);
    else
        publish();
}

QList<Peer> DiscoveryService::sightings() const {
    QList<Peer> all;
    for (const QString &id : ids)
        for (const Sighting &s : adverts.value(id))
            all.append(s.peer);
    return all;
}

void DiscoveryService::addOrUpdate(const DnsSdService &service) {
    const auto id = attribute(service, view(dnsSd::idAttribute));
    if (!id)
        return;
    std::optional<QString> address;
    // An implausible announced address doesn't discard the service; the first resolved address is
    // tried instead.
    if (const auto ip = attribute(service, view(dnsSd::ipAttribute)); ip && isPlausibleLanAddress(*ip))
        address = ip;
    else if (!service.addresses.isEmpty())
        address = service.addresses.first();
    if (!address)
        return;
    // This matters for the resolved address, which hasn't been checked yet. Returning here leaves
    // an earlier advert of the same instance as it was.
    if (!isPlausibleLanAddress(*address)) {
        qCDebug(lcDiscovery).noquote() << "Ignoring unreachable address " + *address + " for peer " + *id;
        return;
    }
    const Peer peer{*id, attribute(service, view(dnsSd::nameAttribute)).value_or(service.name), *address,
                    service.port, true};
    const std::optional<QString> fingerprint = attribute(service, view(dnsSd::fingerprintAttribute));
    const QByteArray digest = fingerprint ? QByteArray::fromHex(fingerprint->toLatin1()) : QByteArray();
    // fromHex() skips characters that aren't hexadecimal, so the length is the real test: 64
    // digits give the 32 bytes required. Anything else also removes the digest stored earlier for
    // this URL.
    if (digest.size() == 32)
        fingerprints.insert(peer.baseUrl(), digest);
    else
        fingerprints.remove(peer.baseUrl());
    QList<Sighting> &seen = adverts[peer.id];
    // An instance resolved again moves to the front rather than appearing twice: with A, B stored,
    // a new B gives B, A.
    seen.removeIf([&](const Sighting &s) { return s.instance == service.name; });
    seen.prepend(Sighting{service.name, peer});
    // A known id keeps its place, so updates don't reorder the published list.
    if (!ids.contains(peer.id))
        ids.append(peer.id);
    publish();
}

void DiscoveryService::remove(const QString &id) {
    ids.removeOne(id);
    adverts.remove(id);
    publish();
}

std::optional<QByteArray> DiscoveryService::advertisedFingerprint(const QString &baseUrl) const {
    const auto it = fingerprints.constFind(baseUrl);
    if (it == fingerprints.cend())
        return std::nullopt;
    return *it;
}

void DiscoveryService::clear() {
    ids.clear();
    adverts.clear();
    fingerprints.clear();
    publish();
}

void DiscoveryService::publish() {
    QList<Peer> next;
    next.reserve(ids.size());
    for (const QString &id : std::as_const(ids))
        next.append(adverts.value(id).first().peer);
    // Stored before the signal, so a listener calling peers() sees the list it was just handed.
    peerList = std::move(next);
    emit peersChanged(peerList);
}
