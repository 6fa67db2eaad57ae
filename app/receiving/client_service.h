#pragma once

// app/receiving: the Receive tab's side of the wire. It owns the requests to a host and the caps on what
// is read (client_service), the reading of a host's answers (host_answers), which address reaches a peer
// (peer_addressing), the certificates peers are pinned to (peer_pins), where received files go
// (downloads_service), the transfers with their parts and resumes (transfers_service) and the automatic
// pass (auto_download_pass). It may use the settings, the platform layer, the models and utils and the
// protocol library; of the sharing side only what works on request text alone (host_protocol's paths)
// and the pairing code both ends derive (host_identity).

#include "models/shared_file.h"
#include "protocol/routes.h"
#include "utils/errors.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// The receiving side of the host API. Every operation takes the base URL chosen by the caller (LAN or
// relay); statuses become errors with messages for people (utils/errors.h), network failures pass on
// as NetworkError.
class ClientService : public QObject {
    Q_OBJECT
public:
    using Progress = std::function<void(double)>;

    static constexpr std::chrono::milliseconds pairTimeout{15000};
    static constexpr std::chrono::milliseconds deleteTimeout{120000};
    // A host that does not answer its proof at once is not waited for.
    static constexpr std::chrono::milliseconds defaultProofTimeout{5000};
    // What is read at most of each answer, counted as it arrives: a host can't make this device hold
    // more (see README, "Answers the client refuses"). Downloads are written to disk and have none.
    static constexpr qsizetype maxProofAnswerBytes = 4096;
    static constexpr qsizetype maxPairAnswerBytes = 64 * 1024;
    static constexpr qsizetype maxFileListBytes = 64 * 1024 * 1024;
    static constexpr qsizetype maxThumbnailBytes = 8 * 1024 * 1024;
    static constexpr qsizetype maxPictureBytes = 64 * 1024 * 1024;
    // The picture preview holds the whole file in memory; a host that trickles it is not waited for.
    static constexpr std::chrono::milliseconds pictureTimeout{60000};
    // The longest pairing lock a host sets after wrong PINs.
    static constexpr int maxLockSeconds = 600;
    static inline const QString notPairedDeviceMessage = QStringLiteral("Not the device you paired with.");

    explicit ClientService(QObject *parent = nullptr);
    ~ClientService() override;

    // Where the certificate each paired host showed is kept, by peer id (PEM). Without one, nothing is
    // pinned and hosts are trusted by their token proof alone.
    struct Pins {
        std::function<std::optional<QByteArray>(const QString &peerId)> load;
        std::function<void(const QString &peerId, const QByteArray &pem)> save;
    };
    void setPins(Pins value) { pins = std::move(value); }
    // A host's own address on the LAN (no path), spoken to over TLS with the host's self-signed
    // certificate; relay addresses carry a path and are checked as any web server is.
    static bool isDirect(const QString &baseUrl);
    // After `pair` at a direct address: keeps the certificate the host showed as the peer's pin and
    // returns the pairing code for it (HostIdentity::pairingCode); nothing when no certificate was seen.
    std::optional<QString> pinPaired(const QString &peerId, const QString &token);

    QCoro::Task<QString> pair(QString baseUrl, QString pin, QString deviceId, QString deviceName);
    // No token leaves this device for an address until the host there has proven, once in this run,
    // that it holds that token (see README, "Token proof"). Every operation below that carries a token
    // fails with ProofError, without sending anything, for an address that has not passed this for it.
    //
    // Asks the host at `baseUrl` to answer a fresh nonce with the MAC that only a holder of `token` can
    // make, bound to `peerId`. Resolves when it did, at once when it already did; throws ProofError when
    // it answered anything else and passes network failures (time-out included) on.
    //
    // At a direct address of a peer with a pinned certificate, a host showing another one gets nothing,
    // not even the request line (ProofError, "Not the device you paired with."); one showing the pinned
    // certificate that refuses the proof is the paired device that lost the token (TokenRefused,
    // "Pairing expired — re-pair."). A peer without a pin is pinned to the certificate of the first
    // address that passes the proof.
    QCoro::Task<void> proveHost(QString baseUrl, QString token, QString peerId);
    bool isProven(const QString &baseUrl, const QString &token) const;
    // Drops what was proven for the peer, for every address (its token changed or was forgotten).
    void forgetProofs(const QString &peerId);
    // Drops every proof (the network changed: an address may now belong to another device).
    void forgetAllProofs() { proven.clear(); }
    void setProofTimeout(std::chrono::milliseconds value) { proofTimeout = value; }

    // At most HostAnswers::defaultMaxFileEntries entries; their ids as hosts make them, each once. The
    // answer is read apart from the event loop, which stays free for the person while a long list is
    // turned into records.
    QCoro::Task<QList<SharedFile>> listFiles(QString baseUrl, QString token,
                                             std::chrono::milliseconds timeout);
    // Streams the body into `destination`. The bytes go to a temporary file beside it that takes the
    // final name only when the whole body has arrived, so a failed download never leaves a partial file
    // under that name. What is saved is the file that was listed: an announced length other than
    // `file.size`, a body that goes past it or ends before it fails, and nothing stays behind. Nothing
    // is asked for when the folder's volume lacks room for `file.size` beside what is kept free there,
    // and the download stops when that room runs out while it runs (another download, another program).
    QCoro::Task<void> download(QString baseUrl, QString token, SharedFile file, QString destination,
                               Progress onProgress = {});
    // A download that can be taken up again: the bytes are appended to `partPath`, which holds what an
    // earlier attempt got (an empty or missing file for a fresh start). With `entityTag` of that
    // earlier answer the rest is asked for ("Range" with "If-Range"); a host whose file changed since
    // sends it whole, and the part starts over. Whatever breaks the download, what arrived stays in the
    // part, so the next call goes on from there. `onStarted` is told the tag of the answer before its
    // first byte is written, and `onReceived` the bytes the part holds as they grow. Resolves with the
    // part holding exactly `file.size` bytes; renaming it is the caller's. `stopper` going away aborts.
    struct PartCallbacks {
        std::function<void(const QByteArray &entityTag)> onStarted;
        std::function<void(qint64 received)> onReceived;
    };
    QCoro::Task<void> downloadPart(QString baseUrl, QString token, SharedFile file, QString partPath,
                                   QByteArray entityTag, PartCallbacks callbacks,
                                   QPointer<QObject> stopper = {});
    // A download whose answer brings no byte for this long is given up (and, by the transfers, taken up
    // again): a link that went away without a word is not waited for for ever.
    static constexpr std::chrono::milliseconds stallTimeout{30000};
    void setStallTimeout(std::chrono::milliseconds value) { stall = value; }

    // What downloads leave free on the destination's volume; by default that volume's
    // DownloadsService::reserveFor.
    void setKeptFree(std::optional<qint64> bytes) { keptFree = bytes; }
    QCoro::Task<void> deleteOnHost(QString baseUrl, QString token, QString fileId);
    // The image bytes of "/thumbnail/<id>"; used by the browse screen's picture loader.
    QCoro::Task<QByteArray> thumbnail(QString baseUrl, QString token, QString fileId,
                                      std::chrono::milliseconds timeout);
    // The whole file of "/download/<id>" in memory, for the picture preview; `stopper` going away
    // abandons it.
    QCoro::Task<QByteArray> picture(QString baseUrl, QString token, QString fileId,
                                    std::chrono::milliseconds timeout, QPointer<QObject> stopper = {});

    QNetworkAccessManager *network() const { return nam.get(); }
    // A request to base URL + path carrying the token; throws ProofError when the address has not proven
    // that it holds the token.
    QNetworkRequest authorizedRequest(const QString &baseUrl, const QString &path,
                                      const QString &token) const;
    void dispose();

signals:
    // A host answered a proof wrongly: whoever is at `baseUrl` is not the paired device `peerId`.
    void proofRefused(const QString &baseUrl, const QString &peerId);
    void proofPassed(const QString &baseUrl, const QString &peerId);
    // A host that proved it is `peerId` refused the token this device holds for it (401).
    void tokenRefused(const QString &peerId);

private:
    QNetworkAccessManager *manager() const;
    QNetworkRequest request(const QString &baseUrl, const QString &path, const QString &token) const;
    static QString proofKey(const QString &baseUrl, const QString &token);
    [[noreturn]] void refuseToken(const QString &baseUrl, const QString &token);
    [[noreturn]] void refuseProof(const QString &baseUrl, const QString &peerId);
    QCoro::Task<QByteArray> fileBytes(QString baseUrl, QString token, protocol::RouteId route, QString fileId,
                                      qsizetype limit, QString what, QString failure,
                                      std::chrono::milliseconds timeout, QPointer<QObject> stopper);

    std::unique_ptr<QNetworkAccessManager> nam;
    // Owns the sockets of the downloads read directly from a host.
    std::unique_ptr<QObject> sockets;
    // proofKey -> the peer the host there proved to be, for this run only.
    QHash<QString, QString> proven;
    std::chrono::milliseconds proofTimeout = defaultProofTimeout;
    std::optional<qint64> keptFree;
    Pins pins;
    // Direct base URL -> the certificate its host must show, set by the proof made there.
    QHash<QString, QSslCertificate> pinnedAt;
    // Token -> the certificate shown by the host that gave it, until pinPaired takes it.
    QHash<QString, QSslCertificate> pairedWith;
    std::chrono::milliseconds stall = stallTimeout;
};
