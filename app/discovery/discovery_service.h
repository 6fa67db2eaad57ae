#pragma once

// app/discovery: adverts on the local network, publishing this host and browsing for others, over the
// platform's DNS-SD layer (platform/dns_sd.h) with the attributes of protocol/wire_keys.h.

#include "models/peer.h"
#include "platform/dns_sd.h"
#include "protocol/wire_keys.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Makes this device visible on the LAN while it shares, and keeps the list of the other devices found.
//
// `peers` lists the devices found and resolved since browsing last started, one per id, in order of first
// resolution; every change assigns a new list and emits peersChanged with it. This device's own
// advertisement is listed like any other.
//
// Anyone on the LAN can advertise any id. When several adverts carry one id, each keeps its address
// (`sightings`, newest first), so that the device which can prove it holds a pairing is still reached
// beside one posing as it; `peers` shows the newest.
class DiscoveryService : public QObject {
    Q_OBJECT
public:
    static constexpr auto serviceType = protocol::dnsSd::serviceType.data();

    // Uses the platform's DNS-SD facility.
    explicit DiscoveryService(QObject *parent = nullptr);
    explicit DiscoveryService(std::unique_ptr<DnsSd> dnsSd, QObject *parent = nullptr);
    ~DiscoveryService() override;

    // Replaces any running advertisement. `ip` is announced as the address to use, when given.
    // `fingerprint`, the digest of the host's certificate, goes out as "fp" in hexadecimal.
    QCoro::Task<void> advertise(QString deviceId, QString name, int port,
                                std::optional<QString> ip = std::nullopt,
                                std::optional<QByteArray> fingerprint = std::nullopt);
    QCoro::Task<void> stopAdvertising();

    // Restarts browsing from an empty list.
    QCoro::Task<void> startDiscovery();
    // Stops browsing; the list keeps its last value.
    QCoro::Task<void> stopDiscovery();

    // Stops advertising and browsing and drops every listener of peersChanged.
    QCoro::Task<void> dispose();

    QList<Peer> peers() const { return peerList; }
    // Every advert resolved and not lost, grouped by id in the order of `peers`, newest first within an id.
    QList<Peer> sightings() const;
    bool isAdvertising() const { return advertisement.has_value(); }
    // The certificate digest the newest advert at `baseUrl` carried ("fp"); nothing when it carried none
    // or no advert is there. Anyone can advertise anything: a mismatch with a pin tells early that the
    // advert is not the paired device, a match proves nothing.
    std::optional<QByteArray> advertisedFingerprint(const QString &baseUrl) const;
    // Nothing while LAN discovery works; otherwise why it doesn't and what to do. Advertising and browsing
    // asked for while the layer reports an outage are kept and take effect once it works again. One the
    // layer refuses outright is an outage too, until an attempt works or it is stopped: the callers go on.
    std::optional<DnsSdOutage> outage() const;
    bool isBrowsing() const { return browse.has_value(); }

    // Lists the peer a resolved service describes, or updates it in place; ignores services without a
    // usable id or address.
    void addOrUpdate(const DnsSdService &service);
    // Drops every advert of the id; notifies even when there was none.
    void remove(const QString &id);

signals:
    void peersChanged(const QList<Peer> &peers);
    void outageChanged();

private:
    QCoro::Task<void> endAdvertisement();
    QCoro::Task<void> endBrowse();
    void setRefusal(std::optional<DnsSdOutage> &refusal, std::optional<DnsSdOutage> value);
    void onFound(DnsSd::Id browse, const DnsSdService &service);
    void onResolved(DnsSd::Id browse, const DnsSdService &service);
    void onLost(DnsSd::Id browse, const DnsSdService &service);
    void clear();
    // Lists each id's newest advert as `peers` and tells the listeners.
    void publish();

    std::unique_ptr<DnsSd> dnsSd;
    std::optional<DnsSd::Id> advertisement;
    std::optional<DnsSd::Id> browse;
    std::optional<DnsSdOutage> advertisementRefusal;
    std::optional<DnsSdOutage> browseRefusal;
    QList<QMetaObject::Connection> subscription;
    // One advert: the instance name it was resolved from and what it says.
    struct Sighting {
        QString instance;
        Peer peer;
    };
    // The ids seen, in order of first resolution; each has at least one advert.
    QStringList ids;
    // For each listed id, its adverts, newest first. A device renamed re-announces under a new instance
    // name and may have the old one reported lost only after the new one was resolved.
    QHash<QString, QList<Sighting>> adverts;
    QList<Peer> peerList;                    // made from the two above by publish()
    QHash<QString, QByteArray> fingerprints; // base URL -> "fp" of the newest advert there
};
