#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// One service instance as the DNS-SD layer reports it.
struct DnsSdService {
    QString name; // instance name, unescaped
    QString type;
    QString domain;
    int port = 0;
    QList<QByteArray> txt; // TXT strings in record order: "key=value", "key=" or "key"
    QStringList addresses; // host addresses in text form, in the layer's order; empty until resolved
    // Where the layer saw the instance; meaningful only to the layer that reported it.
    int interfaceIndex = -1;
    int protocol = -1;
};

// What to announce.
struct DnsSdRegistration {
    QString name; // instance name; the layer may shorten it or, on a collision, pick another
    QString type;
    int port = 0;
    QList<QByteArray> txt;
    // This host's address, for layers that must announce one themselves; others announce the host's own.
    std::optional<QString> hostAddress;
};

// The value of a TXT attribute: keys match case-insensitively and the first occurrence wins; a key
// without "=" has an empty value. Nothing when the key is absent.
std::optional<QByteArray> txtValue(const QList<QByteArray> &txt, QByteArrayView key);

// "key=value" as one TXT string.
QByteArray txtEntry(QByteArrayView key, const QByteArray &value);

// The longest prefix of text of at most maxBytes bytes that does not split a UTF-8 sequence.
QByteArray clipUtf8(const QByteArray &text, int maxBytes);

// Why the platform's DNS-SD service can't be used, in words for the person at the screen.
struct DnsSdOutage {
    QString reason; // e.g. "avahi-daemon is not running"
    QString remedy; // what to do about it, e.g. "start it with …"
    friend bool operator==(const DnsSdOutage &, const DnsSdOutage &) = default;
};

// Advertising and browsing of DNS-SD services (multicast DNS on the local network).
//
// Events arrive on the Qt event loop, never from within a call to this interface. Browse events carry the
// id of the browse they belong to; none arrive for a browse after stopBrowse. When the platform's DNS-SD
// service is unavailable the layer keeps what it was asked to do, reports nothing and picks it up again
// once the service is back.
class DnsSd : public QObject {
    Q_OBJECT
public:
    using Id = quint64;

    // The implementation of the platform this program was built for.
    static std::unique_ptr<DnsSd> create();

    ~DnsSd() override = default;

    // Starts announcing the service until unregistered. Throws NetworkError when the platform rejects it.
    virtual QCoro::Task<Id> registerService(DnsSdRegistration registration) = 0;
    virtual QCoro::Task<void> unregisterService(Id registration) = 0;

    // Starts looking for instances of the type; events follow as serviceFound, serviceResolved and
    // serviceLost. Throws NetworkError when the platform rejects it.
    virtual QCoro::Task<Id> startBrowse(QString type) = 0;
    virtual QCoro::Task<void> stopBrowse(Id browse) = 0;

    // Asks for a later serviceResolved of a found service, carrying its addresses. A service that already
    // carries addresses is reported back as it is.
    virtual void resolve(Id browse, const DnsSdService &service) = 0;

    // Nothing while the platform's service can be used; otherwise why not. outageChanged tells of changes.
    virtual std::optional<DnsSdOutage> outage() const { return std::nullopt; }

signals:
    void outageChanged();
    void serviceFound(DnsSd::Id browse, const DnsSdService &service);
    void serviceResolved(DnsSd::Id browse, const DnsSdService &service);
    // Carries the attributes last resolved for the instance, if any.
    void serviceLost(DnsSd::Id browse, const DnsSdService &service);

protected:
    explicit DnsSd(QObject *parent = nullptr) : QObject(parent) {}
};
