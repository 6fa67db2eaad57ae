// Feeds arbitrary DNS-SD adverts to discovery, as anyone on the LAN can send them. The input is laid out
// like a TXT record on the wire, a string being a length byte and that many bytes: the first string is
// the instance name, the others the TXT strings. The advert is resolved at a fixed address, then lost.

#include "discovery/discovery_service.h"
#include "platform/dns_sd.h"
#include "utils/local_ip.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QStringDecoder>
#include <QUrl>
#include <cstdint>
#include <cstdlib>
#include <qcoro/qcorotask.h>

namespace {

// A layer that resolves what it is asked at once and otherwise does nothing.
class InstantDnsSd : public DnsSd {
public:
    QCoro::Task<Id> registerService(DnsSdRegistration) override { co_return Id(1); }
    QCoro::Task<void> unregisterService(Id) override { co_return; }
    QCoro::Task<Id> startBrowse(QString) override { co_return browse; }
    QCoro::Task<void> stopBrowse(Id) override { co_return; }
    void resolve(Id id, const DnsSdService &service) override { emit serviceResolved(id, service); }

    static constexpr Id browse = 7;
};

InstantDnsSd *layer = nullptr;
DiscoveryService *discovery = nullptr;

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool validUtf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    static QCoreApplication app(*argc, *argv);
    auto owned = std::make_unique<InstantDnsSd>();
    layer = owned.get();
    discovery = new DiscoveryService(std::move(owned));
    QCoro::waitFor(discovery->startDiscovery());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    QList<QByteArray> strings;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        strings.append(QByteArray(reinterpret_cast<const char *>(data) + at + 1, qsizetype(length)));
        at += 1 + length;
    }
    if (strings.isEmpty())
        return 0;

    DnsSdService service;
    service.name = QString::fromUtf8(strings.takeFirst());
    service.type = QString::fromLatin1(DiscoveryService::serviceType);
    service.domain = QStringLiteral("local");
    service.port = 8723;
    service.txt = strings;
    service.addresses = {QStringLiteral("192.168.1.20")};

    // What this host announces is cut to fit a TXT string without breaking a character.
    for (const QByteArray &string : std::as_const(strings)) {
        const QByteArray clipped = clipUtf8(string, 255);
        check(clipped.size() <= 255 && string.startsWith(clipped));
        if (validUtf8(string))
            check(validUtf8(clipped));
    }

    emit layer->serviceFound(InstantDnsSd::browse, service);
    const QList<Peer> peers = discovery->peers();
    check(peers.size() <= 1);
    if (!peers.isEmpty()) {
        const Peer &peer = peers.first();
        check(!peer.id.isEmpty() && peer.onLan && peer.port == 8723);
        check(txtValue(service.txt, "id") == peer.id.toUtf8());
        check(isPlausibleLanAddress(peer.host));
        // The address shown is the one connected to.
        const QUrl url(peer.baseUrl());
        check(url.isValid() && url.port() == peer.port && url.path().isEmpty());
        check(QHostAddress(url.host()) == QHostAddress(peer.host));
        // A peer kept in the preferences comes back as it was.
        const auto saved = Peer::fromJsonText(peer.toJsonText());
        check(saved && *saved == Peer{peer.id, peer.name, peer.host, peer.port, false});
    }

    emit layer->serviceLost(InstantDnsSd::browse, service);
    check(discovery->peers().isEmpty() && discovery->sightings().isEmpty());
    return 0;
}
