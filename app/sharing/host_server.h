#pragma once

// app/sharing: the Share tab's host API. It owns the HTTP listener and its checks on raw requests
// (host_listener, address_limiter), routing and the token rules (host_protocol, by protocol/routes.h),
// the handlers (host_server), the TLS identity (host_identity) and who holds access (paired_devices). It
// may use the file index, the settings, the platform layer, models, utils and the protocol library;
// nothing of the receiving side.

#include "sharing/host_listener.h"
#include "sharing/host_protocol.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class FileIndex;
class SettingsService;
struct ShareRecord;
struct SharedFile;

// The host's HTTP API on all IPv4 interfaces: identity, pairing by PIN, the file list, downloads,
// thumbnails and deletion. Handlers run on the main loop with the file index and the settings; the
// listener's own thread only moves bytes.
class HostServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 8723;
    using Clock = std::function<QDateTime()>;
    using Limits = HostListener::Limits;

    HostServer(FileIndex *index, SettingsService *settings, QObject *parent = nullptr);
    ~HostServer() override;

    // Opens the listener on the preferred port, or on a free port when that one can't be had. Does nothing
    // when a listener is open.
    QCoro::Task<void> start();
    // Closes the listener at once, cutting open connections. Harmless when none is open.
    QCoro::Task<void> stop();
    int port() const;
    bool isListening() const;

    // Take effect at the next start.
    void setPreferredPort(quint16 port) { preferredPort = port; }
    void setLimits(const Limits &value) { limits = value; }
    // Every route answered in clear to 127.0.0.0/8; otherwise only "/ping" is, and everything else needs
    // TLS. Relayed requests don't come through the listener and need neither.
    void setClearLoopback(bool value) { clearLoopback = value; }
    // The SHA-256 digest of the certificate served while listening; nothing without one (an unreadable
    // secret store).
    std::optional<QByteArray> fingerprint() const { return identity; }
    // The local time used by pairing and the share log.
    void setClock(Clock value) { clock = std::move(value); }

    // The cross-origin layer and the routes for one request, without the network. Never throws: an
    // unexpected failure of a handler is answered 500.
    QCoro::Task<HostAnswer> respond(HostRequest request);
    // A request the relay tunnel carried in, handed over without a connection to the listener: the same
    // routes, checks and answer headers as respond(), and the same request log line as a LAN request.
    QCoro::Task<HostAnswer> respondRelayed(HostRequest request);

    // Pairing state: wrong or missing PINs since the last success, for the host as a whole, and the end of
    // the current lock. Neither is stored; both survive stop and start.
    int failedAttempts() const { return failures; }
    std::optional<QDateTime> lockedUntil() const { return lockEnd; }
    std::chrono::seconds lockoutDuration() const { return HostProtocol::lockoutDuration(failures); }

    static bool constantTimeEquals(const QString &a, const QString &b) {
        return HostProtocol::constantTimeEquals(a, b);
    }
    static std::optional<QString> tokenOf(const HostRequest &request) {
        return HostProtocol::bearerToken(request.authorization);
    }
    bool authorized(const HostRequest &request) const;

signals:
    // A device was given a token; `deviceName` is the name it sent, unchecked. `pairingCode` is what the
    // device's screen shows too when it paired over TLS (HostIdentity::pairingCode); empty otherwise.
    void devicePaired(const QString &deviceName, const QString &pairingCode);
    // A paired device asked for a file. Repeats of one file by one device within the share log's repeat
    // span are not reported again, the same way the log collapses them.
    void fileRequested(const QString &deviceName, const QString &fileName);
    // A paired device deleted a shared file; the share log holds it as a deletion.
    void fileDeleted(const QString &deviceName, const QString &fileName);
    // A request carried the issued `token` (for PairedDevices::touch); `fileFetched`: it asked for a
    // file, and not again within the share log's repeat span.
    void tokenUsed(const QString &token, const QDateTime &when, bool fileFetched);

private:
    QCoro::Task<void> serve(std::shared_ptr<HostListener::Exchange> exchange);
    QCoro::Task<HostAnswer> route(HostProtocol::Route route, HostRequest request);
    HostAnswer ping() const;
    HostAnswer files();
    QCoro::Task<HostAnswer> pair(HostRequest request);
    HostAnswer proof(const HostRequest &request) const;
    ShareRecord shareRecord(const SharedFile &file, const QString &token) const;
    QCoro::Task<HostAnswer> download(QString id, QString token, HostRequest request, bool head);
    HostAnswer thumbnail(const QString &id) const;
    QCoro::Task<HostAnswer> deleteFile(QString id, QString token);

    FileIndex *index;
    SettingsService *settings;
    std::unique_ptr<HostListener> listener;
    quint16 preferredPort = defaultPort;
    Limits limits;
    bool clearLoopback = false;
    std::optional<QByteArray> identity;
    Clock clock = [] { return QDateTime::currentDateTime(); };

    // The "/files" body, written once per change of the index: listing and writing 100,000 entries takes
    // the main loop a noticeable fraction of a second, and clients poll the list.
    QByteArray filesBody;

    int failures = 0;
    std::optional<QDateTime> lockEnd;
};
