#include "client_service.h"

#include "platform/part_file.h"
#include "receiving/downloads_service.h"
#include "receiving/host_answers.h"
#include "sharing/host_identity.h"
#include "sharing/host_protocol.h"
#include "utils/alive.h"
#include "utils/byte_range.h"
#include "utils/errors.h"
#include "utils/json_writer.h"
#include "utils/logging.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <array>
#include <coroutine>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

namespace {

// Owns a reply for the length of one operation. The manager may delete its replies first (when the
// client is closed), so the pointer is guarded.
class ReplyPtr {
public:
    explicit ReplyPtr(QNetworkReply *r) : reply(r) {}
    ReplyPtr(const ReplyPtr &) = delete;
    ReplyPtr &operator=(const ReplyPtr &) = delete;
    ~ReplyPtr() {
        if (!reply)
            return;
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
    QNetworkReply *get() const {
        if (!reply)
            throw NetworkError(QNetworkReply::OperationCanceledError,
                               QStringLiteral("The client was closed"));
        return reply;
    }
    QNetworkReply *operator->() const { return get(); }

private:
    QPointer<QNetworkReply> reply;
};

ReplyPtr own(QNetworkReply *reply) {
    return ReplyPtr(reply);
}

// Resumes when the reply has bytes to read, has finished, or is gone. The resumption is queued so the
// coroutine never runs inside the reply's own signal emission, and it happens exactly once.
struct Readable {
    explicit Readable(QNetworkReply *r, bool onlyFinished = false) : reply(r), finishedOnly(onlyFinished) {}
    QNetworkReply *reply;
    bool finishedOnly;

    bool await_ready() const noexcept {
        return reply->isFinished() || (!finishedOnly && reply->bytesAvailable() > 0);
    }
    void await_suspend(std::coroutine_handle<> handle) {
        struct Wait {
            std::array<QMetaObject::Connection, 3> connections;
            bool fired = false;
        };
        auto wait = std::make_shared<Wait>();
        auto resume = [wait, handle] {
            if (wait->fired)
                return;
            wait->fired = true;
            for (auto &c : wait->connections)
                QObject::disconnect(c);
            handle.resume();
        };
        if (!finishedOnly)
            wait->connections[0] =
                QObject::connect(reply, &QNetworkReply::readyRead, reply, resume, Qt::QueuedConnection);
        wait->connections[1] =
            QObject::connect(reply, &QNetworkReply::finished, reply, resume, Qt::QueuedConnection);
        wait->connections[2] = QObject::connect(reply, &QObject::destroyed, resume);
    }
    void await_resume() const noexcept {}
};

[[noreturn]] void throwClosed();

// A download's answer read straight from a TLS socket on this thread, for a host reached directly. Qt's
// network manager decrypts on its own thread and hands the body on 4 KiB at a time, an event each; that
// cost the receiver three times curl's CPU per GiB and held it to about two thirds of curl's speed. Read
// here, the body comes off the socket in large blocks. One request per connection ("Connection: close").
class DirectAnswer {
public:
    // The socket belongs to `owner`, so that closing the client ends the download.
    DirectAnswer(QObject *owner, std::chrono::milliseconds stall) : socket(new QSslSocket(owner)) {
        stallTimer.setSingleShot(true);
        stallTimer.setInterval(stall);
        QObject::connect(&stallTimer, &QTimer::timeout, socket, [this] {
            timedOut = true;
            socket->abort();
        });
    }
    DirectAnswer(const DirectAnswer &) = delete;
    DirectAnswer &operator=(const DirectAnswer &) = delete;
    ~DirectAnswer() { delete socket.data(); }

    void stopWith(QObject *stopper) {
        QObject::connect(stopper, &QObject::destroyed, socket, [this] {
            canceled = true;
            socket->abort();
        });
    }

    // Connects, sends the request and reads the answer's head; throws what broke.
    QCoro::Task<void> open(const QNetworkRequest &request) {
        const QUrl url = request.url();
        const QSslConfiguration tls = request.sslConfiguration();
        socket->setSslConfiguration(tls);
        // As for the manager's requests: a pinned certificate names no address, which is all that may fail.
        const QList<QSslCertificate> pinned =
            tls.peerVerifyMode() == QSslSocket::VerifyPeer ? tls.caCertificates() : QList<QSslCertificate>();
        QObject::connect(
            socket, &QSslSocket::sslErrors, socket, [this, pinned](const QList<QSslError> &errors) {
                const bool onlyTheName =
                    !pinned.isEmpty() && std::all_of(errors.cbegin(), errors.cend(), [&](const QSslError &e) {
                        return e.error() == QSslError::HostNameMismatch && e.certificate() == pinned.first();
                    });
                if (onlyTheName)
                    socket->ignoreSslErrors(errors);
            });
        stallTimer.start();
        socket->connectToHostEncrypted(url.host(), quint16(url.port(443)));
        co_await wait([this] { return !socket || socket->isEncrypted() || broken(); });
        throwIfBroken();
        QByteArray head = "GET " + url.path(QUrl::FullyEncoded).toLatin1() +
                          " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toLatin1() + "\r\n";
        for (const QByteArray &name : request.rawHeaderList())
            head += name + ": " + request.rawHeader(name) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        QByteArray in;
        qsizetype end = -1;
        while ((end = in.indexOf("\r\n\r\n")) < 0) {
            if (in.size() > maxHeadBytes)
                throw AppError(QStringLiteral("The host's answer has too large a head."));
            co_await wait([this] { return !socket || socket->bytesAvailable() > 0 || broken(); });
            if (socket && socket->bytesAvailable() > 0) {
                in += socket->readAll();
                stallTimer.start();
                continue;
            }
            throwIfBroken();
            throw NetworkError(QNetworkReply::RemoteHostClosedError,
                               QStringLiteral("The host closed the connection before it answered."));
        }
        parseHead(in.left(end));
        held = in.mid(end + 4);
    }

    int status = 0;
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    std::optional<qint64> length;

    qint64 available() const { return held.size() + (socket ? socket->bytesAvailable() : 0); }
    QByteArray read(qint64 limit) {
        stallTimer.start();
        if (!held.isEmpty())
            return std::exchange(held, QByteArray());
        return socket->read(limit);
    }
    // The body's end: all its announced bytes arrived, or the host closed the connection.
    bool ended(qint64 bodyReceived) const {
        return available() == 0 && ((length && bodyReceived >= *length) || !socket || broken());
    }
    // Waits until a batch of `batch` bytes is there, the answer ended or broke, or some bytes have waited a
    // little; larger reads and writes cost the loop far less than one per TLS record.
    QCoro::Task<void> body(qint64 batch, qint64 bodyReceived) {
        const qint64 want = length ? std::min(batch, std::max<qint64>(1, *length - bodyReceived)) : batch;
        co_await wait([this, want] { return !socket || available() >= want || broken(); }, flushAfter);
    }
    // Throws when the answer was stopped, timed out, lost with the client or failed in the network.
    void throwIfFailed() const {
        if (canceled)
            throw NetworkError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
        if (timedOut)
            throw NetworkError(QNetworkReply::TimeoutError, QStringLiteral("Connection timed out"));
        if (!socket)
            throwClosed();
        if (socket->error() != QAbstractSocket::UnknownSocketError &&
            socket->error() != QAbstractSocket::RemoteHostClosedError)
            throw NetworkError(networkError(socket->error()), socket->errorString());
    }
    // As throwIfFailed, and also when the host closed the connection.
    void throwIfBroken() const {
        throwIfFailed();
        if (socket->state() != QAbstractSocket::ConnectedState)
            throw NetworkError(QNetworkReply::RemoteHostClosedError,
                               QStringLiteral("The host closed the connection."));
    }

private:
    static constexpr qsizetype maxHeadBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds flushAfter{20};

    // Stopped, timed out, gone, or no longer connected nor on the way to be.
    bool broken() const {
        if (canceled || timedOut || !socket)
            return true;
        const auto state = socket->state();
        return state != QAbstractSocket::ConnectedState && state != QAbstractSocket::ConnectingState &&
               state != QAbstractSocket::HostLookupState;
    }

    static int networkError(QAbstractSocket::SocketError error) {
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            return QNetworkReply::ConnectionRefusedError;
        case QAbstractSocket::HostNotFoundError:
            return QNetworkReply::HostNotFoundError;
        case QAbstractSocket::SocketTimeoutError:
            return QNetworkReply::TimeoutError;
        case QAbstractSocket::SslHandshakeFailedError:
            return QNetworkReply::SslHandshakeFailedError;
        case QAbstractSocket::NetworkError:
            return QNetworkReply::TemporaryNetworkFailureError;
        default:
            return QNetworkReply::UnknownNetworkError;
        }
    }

    void parseHead(const QByteArray &text) {
        const QList<QByteArray> lines = text.split('\n');
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        if (!statusLine.value(0).startsWith("HTTP/1.") || statusLine.size() < 2)
            throw AppError(QStringLiteral("The host's answer is not HTTP."));
        bool ok = false;
        status = statusLine.value(1).toInt(&ok);
        if (!ok)
            throw AppError(QStringLiteral("The host's answer is not HTTP."));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        if (headers.contains("transfer-encoding"))
            throw AppError(QStringLiteral("The host sent the file in a form this program does not take."));
        if (headers.contains("content-length")) {
            const qint64 n = headers.value("content-length").toLongLong(&ok);
            if (!ok || n < 0)
                throw AppError(QStringLiteral("The host's answer has a broken length."));
            length = n;
        }
    }

    // Resumes, queued (never inside the socket's own signal), once `done` holds or, with a flush time,
    // once that time has passed with some bytes there.
    struct Wait {
        DirectAnswer &answer;
        std::function<bool()> done;
        std::chrono::milliseconds flush{0};
        bool await_ready() const { return done(); }
        void await_suspend(std::coroutine_handle<> handle) {
            struct State {
                std::array<QMetaObject::Connection, 5> connections;
                QTimer flushTimer;
                bool fired = false;
            };
            auto state = std::make_shared<State>();
            auto resume = [state, handle] {
                if (state->fired)
                    return;
                state->fired = true;
                for (auto &c : state->connections)
                    QObject::disconnect(c);
                state->flushTimer.stop();
                handle.resume();
            };
            auto check = [state, resume, done = done] {
                if (!state->fired && done())
                    QMetaObject::invokeMethod(&state->flushTimer, resume, Qt::QueuedConnection);
            };
            QSslSocket *socket = answer.socket;
            state->connections[0] = QObject::connect(socket, &QIODevice::readyRead, socket, check);
            state->connections[1] = QObject::connect(socket, &QSslSocket::encrypted, socket, check);
            state->connections[2] = QObject::connect(socket, &QAbstractSocket::stateChanged, socket, check);
            state->connections[3] = QObject::connect(socket, &QObject::destroyed, [state, resume] {
                QMetaObject::invokeMethod(&state->flushTimer, resume, Qt::QueuedConnection);
            });
            if (flush.count() > 0) {
                state->connections[4] =
                    QObject::connect(&state->flushTimer, &QTimer::timeout, [this, resume] {
                        if (answer.available() > 0)
                            resume();
                    });
                state->flushTimer.start(flush);
            }
            // The stall timer aborts the socket, which changes its state.
        }
        void await_resume() const noexcept {}
    };
    Wait wait(std::function<bool()> done, std::chrono::milliseconds flush = {}) {
        return Wait{*this, std::move(done), flush};
    }

    QPointer<QSslSocket> socket;
    QTimer stallTimer;
    QHash<QByteArray, QByteArray> headers;
    QByteArray held;
    bool canceled = false;
    bool timedOut = false;
};

// Aborts the reply when the whole request has not finished within the limit.
class Deadline {
public:
    Deadline(QNetworkReply *reply, std::chrono::milliseconds limit) {
        if (limit.count() <= 0)
            return;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, reply, [this, reply] {
            expired = true;
            reply->abort();
        });
        timer.start(limit);
    }
    bool expired = false;

private:
    QTimer timer;
};

int statusOf(QNetworkReply *reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A reply without an HTTP status failed in the network itself.
void throwIfNetworkFailure(QNetworkReply *reply, const Deadline &deadline) {
    if (deadline.expired)
        throw NetworkError(QNetworkReply::TimeoutError, QStringLiteral("Connection timed out"));
    if (statusOf(reply) == 0 && reply->error() != QNetworkReply::NoError)
        throw NetworkError(reply->error(), reply->errorString());
}

[[noreturn]] void throwClosed() {
    throw NetworkError(QNetworkReply::OperationCanceledError, QStringLiteral("The client was closed"));
}

// Reads no more than this at a time, so that the network thread waits for the loop instead of
// buffering a fast host's answer ahead of it.
constexpr qint64 readChunkBytes = 1 << 20;

// Call before anything arrives: the reply then buffers no more than what is read at once.
void bound(const ReplyPtr &reply, qsizetype limit) {
    reply->setReadBufferSize(std::min<qint64>(limit + 1, readChunkBytes));
}

struct Body {
    QByteArray bytes;
    bool oversized = false; // the answer was cut off at the limit
};

// The whole answer as it arrives, up to `limit` bytes. A longer answer, or one announcing a longer
// length, is aborted at once and nothing of it is kept.
QCoro::Task<Body> readBody(const ReplyPtr &reply, qsizetype limit) {
    Body body;
    for (;;) {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) {
            body.oversized = true;
            break;
        }
        if (reply->bytesAvailable() > 0) {
            body.bytes += reply->read(limit + 1 - body.bytes.size());
            if (body.bytes.size() > limit) {
                body.oversized = true;
                break;
            }
            continue;
        }
        if (reply->isFinished())
            co_return body;
        co_await Readable(reply.get());
    }
    reply->abort();
    body.bytes = QByteArray();
    co_return body;
}

[[noreturn]] void throwTooLarge(qsizetype limit, const QString &what) {
    throw AnswerTooLarge(HostAnswers::tooLargeText(HostAnswers::limitText(limit), what));
}

struct ParsedList {
    QList<SharedFile> files;
    std::exception_ptr failure;
};

ParsedList parseFileList(QByteArray bytes) {
    ParsedList result;
    try {
        result.files = HostAnswers::fileList(bytes);
    } catch (...) {
        result.failure = std::current_exception();
    }
    return result;
}

// The file list's records, made on a pool thread: the bytes go there and the records come back, and
// nothing else is shared with it.
QCoro::Task<QList<SharedFile>> readFileList(QByteArray bytes) {
    QFuture<ParsedList> parsing = QtConcurrent::run(parseFileList, std::exchange(bytes, QByteArray()));
    co_await qCoro(QFuture<void>(parsing)).waitForFinished();
    // Taken out of the future rather than copied: a copy left there would free the records whenever
    // the awaiting machinery lets go of it, on the loop, later.
    ParsedList parsed = parsing.takeResult();
    if (parsed.failure)
        std::rethrow_exception(parsed.failure);
    co_return std::move(parsed.files);
}

} // namespace

ClientService::ClientService(QObject *parent)
    : QObject(parent), nam(std::make_unique<QNetworkAccessManager>()), sockets(std::make_unique<QObject>()) {
    // Transfers are streamed; nothing may be cached or redirected elsewhere.
    nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // A pinned host's certificate is trusted as its own authority; it names no address, which is all that
    // is let pass. Any other certificate fails the handshake before a byte of the request is sent.
    connect(nam.get(), &QNetworkAccessManager::sslErrors, this,
            [this](QNetworkReply *reply, const QList<QSslError> &errors) {
                const QUrl url = reply->url();
                const QString base = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString();
                const auto pinned = pinnedAt.constFind(base);
                if (pinned == pinnedAt.cend())
                    return;
                const bool onlyTheName = std::all_of(errors.cbegin(), errors.cend(), [&](const QSslError &e) {
                    return e.error() == QSslError::HostNameMismatch && e.certificate() == *pinned;
                });
                if (onlyTheName)
                    reply->ignoreSslErrors(errors);
            });
}

bool ClientService::isDirect(const QString &baseUrl) {
    const QUrl url(baseUrl);
    return url.scheme() == QLatin1String("https") && url.path().isEmpty();
}

std::optional<QString> ClientService::pinPaired(const QString &peerId, const QString &token) {
    const auto it = pairedWith.find(token);
    if (it == pairedWith.end())
        return std::nullopt;
    const QSslCertificate certificate = *it;
    pairedWith.erase(it);
    if (pins.save)
        pins.save(peerId, certificate.toPem());
    return HostIdentity::pairingCode(certificate.digest(QCryptographicHash::Sha256), token.toUtf8());
}

ClientService::~ClientService() = default;

void ClientService::dispose() {
    // Replies in flight are deleted with the manager, and direct downloads' sockets with their owner;
    // their operations end with a cancellation.
    nam.reset();
    sockets.reset();
}

QNetworkAccessManager *ClientService::manager() const {
    if (!nam)
        throw NetworkError(QNetworkReply::OperationCanceledError, QStringLiteral("The client was closed"));
    return nam.get();
}

QNetworkRequest ClientService::authorizedRequest(const QString &baseUrl, const QString &path,
                                                 const QString &token) const {
    return request(baseUrl, path, token);
}

QNetworkRequest ClientService::request(const QString &baseUrl, const QString &path,
                                       const QString &token) const {
    QNetworkRequest req(QUrl(baseUrl + path));
    if (!token.isNull()) {
        if (!isProven(baseUrl, token))
            throw ProofError(notPairedDeviceMessage);
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    }
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (isDirect(baseUrl)) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        if (const auto pinned = pinnedAt.constFind(baseUrl); pinned != pinnedAt.cend()) {
            tls.setCaCertificates({*pinned});
            tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        } else {
            // Unpinned: the token proof, or the PIN, tells whether this is the device.
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        }
        req.setSslConfiguration(tls);
    }
    return req;
}

QString ClientService::proofKey(const QString &baseUrl, const QString &token) {
    return baseUrl + QLatin1Char('\n') + HostProtocol::tokenId(token);
}

bool ClientService::isProven(const QString &baseUrl, const QString &token) const {
    return proven.contains(proofKey(baseUrl, token));
}

void ClientService::forgetProofs(const QString &peerId) {
    proven.removeIf([&](QHash<QString, QString>::iterator entry) { return entry.value() == peerId; });
}

void ClientService::refuseToken(const QString &baseUrl, const QString &token) {
    // Only an address that proved it holds the token can speak for its peer.
    const QString peerId = proven.value(proofKey(baseUrl, token));
    if (!peerId.isEmpty())
        emit tokenRefused(peerId);
    throw TokenRefused(QStringLiteral("Pairing expired — re-pair."));
}

void ClientService::refuseProof(const QString &baseUrl, const QString &peerId) {
    qCDebug(lcClient).noquote() << "Token proof refused at " + baseUrl + " for peer " + peerId;
    emit proofRefused(baseUrl, peerId);
    throw ProofError(notPairedDeviceMessage);
}

QCoro::Task<void> ClientService::proveHost(QString baseUrl, QString token, QString peerId) {
    const QString key = proofKey(baseUrl, token);
    if (proven.value(key) == peerId && !peerId.isEmpty())
        co_return;
    const Alive self(this);
    std::optional<QSslCertificate> pin;
    if (isDirect(baseUrl) && pins.load && !peerId.isEmpty())
        if (const std::optional<QByteArray> pem = pins.load(peerId))
            if (const QSslCertificate kept(*pem); !kept.isNull())
                pin = kept;
    if (pin) {
        // The manager keeps connections with the settings they were opened with, and opens them again
        // with those: one opened before this pin (pairing's) would take any certificate.
        if (pinnedAt.value(baseUrl) != *pin)
            manager()->clearConnectionCache();
        pinnedAt.insert(baseUrl, *pin);
    } else {
        pinnedAt.remove(baseUrl);
    }
    const QString nonce = HostProtocol::newProofNonce();
    QNetworkRequest req = request(baseUrl, HostProtocol::path(protocol::RouteId::proof), QString());
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray body =
        JsonObjectWriter()
            .add(HostProtocol::wire(protocol::keys::nonce), nonce)
            .add(HostProtocol::wire(protocol::keys::tokenId), HostProtocol::tokenId(token))
            .finish();
    auto reply = own(manager()->post(req, body));
    bound(reply, maxProofAnswerBytes);
    Deadline deadline(reply.get(), proofTimeout);
    const Body answer = co_await readBody(reply, maxProofAnswerBytes);
    if (!self)
        throwClosed();
    // Another certificate than the pinned one: the handshake failed and nothing was sent.
    if (pin && !deadline.expired && reply->error() == QNetworkReply::SslHandshakeFailedError)
        refuseProof(baseUrl, peerId);
    if (!answer.oversized)
        throwIfNetworkFailure(reply.get(), deadline);
    const int status = statusOf(reply.get());
    // The relay's answer for a host that is not connected: nobody answered, nobody was refused.
    if (status == 502)
        throw AppError(QStringLiteral("Host is offline."));
    if (!answer.oversized && status == 200 && reply->error() != QNetworkReply::NoError)
        throw NetworkError(reply->error(), reply->errorString());
    // A holder of the token answers in a few bytes; anything longer is not the paired device. Behind the
    // pinned certificate it is the paired device, which no longer knows the token.
    const auto mac = HostAnswers::proofMac(answer.bytes);
    if (answer.oversized || status != 200 || !mac ||
        !HostProtocol::constantTimeEquals(*mac, HostProtocol::proofMac(token, nonce, peerId))) {
        if (!pin)
            refuseProof(baseUrl, peerId);
        emit tokenRefused(peerId);
        throw TokenRefused(QStringLiteral("Pairing expired — re-pair."));
    }
    // A peer paired before hosts had certificates is pinned to the one that passed the proof.
    if (!pin && isDirect(baseUrl) && pins.save) {
        const QSslCertificate shown = reply->sslConfiguration().peerCertificate();
        if (!shown.isNull()) {
            pins.save(peerId, shown.toPem());
            pinnedAt.insert(baseUrl, shown);
            // As above: the connection this proof came over took any certificate.
            manager()->clearConnectionCache();
        }
    }
    proven.insert(key, peerId);
    emit proofPassed(baseUrl, peerId);
}

QCoro::Task<QString> ClientService::pair(QString baseUrl, QString pin, QString deviceId, QString deviceName) {
    QNetworkRequest req = request(baseUrl, HostProtocol::path(protocol::RouteId::pair), QString());
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The PIN decides at pairing, whatever certificate the address had before: its host may have a new one.
    if (isDirect(baseUrl)) {
        QSslConfiguration tls = req.sslConfiguration();
        tls.setCaCertificates({});
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        req.setSslConfiguration(tls);
    }
    const QByteArray body = JsonObjectWriter()
                                .add(HostProtocol::wire(protocol::keys::pin), pin)
                                .add(HostProtocol::wire(protocol::keys::deviceId), deviceId)
                                .add(HostProtocol::wire(protocol::keys::deviceName), deviceName)
                                .finish();
    auto reply = own(manager()->post(req, body));
    bound(reply, maxPairAnswerBytes);
    Deadline deadline(reply.get(), pairTimeout);
    const Body answer = co_await readBody(reply, maxPairAnswerBytes);
    // A pairing problem, so that the dialog says it and no other address of the stranger is tried.
    if (answer.oversized)
        throw PairException(HostAnswers::tooLargeText(HostAnswers::limitText(maxPairAnswerBytes),
                                                      QStringLiteral("its pairing answer")));
    throwIfNetworkFailure(reply.get(), deadline);
    const int status = statusOf(reply.get());
    if (status == 401)
        throw PairException(QStringLiteral("Incorrect PIN."));
    if (status == 429)
        throw PairException(QStringLiteral("Too many wrong PINs."),
                            HostAnswers::lockSeconds(answer.bytes, maxLockSeconds));
    if (status == 502)
        throw PairException(QStringLiteral("Host is offline."));
    if (status != 200)
        throw PairException(QStringLiteral("Pairing failed (%1).").arg(status));
    QString token = HostAnswers::pairToken(answer.bytes);
    if (isDirect(baseUrl))
        if (const QSslCertificate shown = reply->sslConfiguration().peerCertificate(); !shown.isNull())
            pairedWith.insert(token, shown);
    co_return token;
}

QCoro::Task<QList<SharedFile>> ClientService::listFiles(QString baseUrl, QString token,
                                                        std::chrono::milliseconds timeout) {
    const Alive self(this);
    auto reply = own(manager()->get(request(baseUrl, HostProtocol::path(protocol::RouteId::files), token)));
    bound(reply, maxFileListBytes);
    Deadline deadline(reply.get(), timeout);
    Body answer = co_await readBody(reply, maxFileListBytes);
    if (answer.oversized)
        throwTooLarge(maxFileListBytes, QStringLiteral("its file list"));
    throwIfNetworkFailure(reply.get(), deadline);
    const int status = statusOf(reply.get());
    if (status == 401) {
        if (!self)
            throwClosed();
        refuseToken(baseUrl, token);
    }
    if (status == 502)
        throw AppError(QStringLiteral("Host is offline."));
    if (status != 200)
        throw AppError(QStringLiteral("Could not load files (%1).").arg(status));
    co_return co_await readFileList(std::move(answer.bytes));
}

QCoro::Task<void> ClientService::download(QString baseUrl, QString token, SharedFile file,
                                          QString destination, Progress onProgress) {
    const QNetworkRequest get =
        request(baseUrl, HostProtocol::path(protocol::RouteId::download, file.id), token);
    const QString folder = QFileInfo(destination).absolutePath();
    DownloadsService::ensureRoom(folder, file.size, keptFree);
    auto reply = own(manager()->get(get));
    reply->setReadBufferSize(4 << 20);

    // Wait for the headers (or the end) before anything touches the disk.
    co_await Readable(reply.get());
    const int status = statusOf(reply.get());
    if (status == 0 && reply->error() != QNetworkReply::NoError)
        throw NetworkError(reply->error(), reply->errorString());
    if (status != 200)
        throw AppError(QStringLiteral("Download failed (%1).").arg(status));

    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != file.size)
        throw AppError(QStringLiteral("The host offered %1 bytes for a file listed at %2 bytes.")
                           .arg(length.toLongLong())
                           .arg(file.size));

    PartFile out(destination);
    if (!out.open())
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(destination, out.errorString()));
    // Free space is looked at again after each step of this size: often enough that what others write
    // meanwhile is noticed, seldom enough that asking the system costs nothing next to the writing.
    constexpr qint64 roomCheckStep = 1 << 20;
    qint64 count = 0;
    qint64 nextRoomCheck = roomCheckStep;
    for (;;) {
        if (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(std::min<qint64>(reply->bytesAvailable(), roomCheckStep));
            if (chunk.size() > file.size - count) {
                out.cancel();
                throw AppError(QStringLiteral("The host sent more than the listed %1 bytes.").arg(file.size));
            }
            if (count + chunk.size() >= nextRoomCheck) {
                try {
                    DownloadsService::ensureRoom(folder, file.size - count, keptFree);
                } catch (...) {
                    out.cancel();
                    throw;
                }
                nextRoomCheck = count + chunk.size() + roomCheckStep;
            }
            if (!out.write(chunk)) {
                out.cancel();
                throw FileSystemError(
                    QStringLiteral("Cannot write %1: %2").arg(destination, out.errorString()));
            }
            count += chunk.size();
            if (file.size > 0 && onProgress)
                onProgress(double(count) / double(file.size));
            continue;
        }
        if (reply->isFinished())
            break;
        co_await Readable(reply.get());
    }
    const auto error = reply->error();
    if (error != QNetworkReply::NoError && error != QNetworkReply::RemoteHostClosedError) {
        out.cancel();
        throw NetworkError(error, reply->errorString());
    }
    if (count < file.size) {
        out.cancel();
        throw AppError(
            QStringLiteral("The download ended early (%1 of %2 bytes).").arg(count).arg(file.size));
    }
    if (!out.commit())
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(destination, out.errorString()));
}

QCoro::Task<void> ClientService::downloadPart(QString baseUrl, QString token, SharedFile file,
                                              QString partPath, QByteArray entityTag, PartCallbacks callbacks,
                                              QPointer<QObject> stopper) {
    if (!HostProtocol::isLowerHex(file.id, HostAnswers::fileIdLength))
        throw AppError(QStringLiteral("Download failed (no such file)."));
    QPointer<ClientService> self(this);
    QFile part(partPath);
    // Unbuffered: what was written is the kernel's at once, so a killed program keeps every byte of it.
    if (!part.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(partPath, part.errorString()));
    qint64 have = part.size();
    // More than the listing, or the start of an answer whose tag was never kept, can't be trusted.
    if (have > file.size || (have > 0 && entityTag.isEmpty()))
        have = 0;
    if (have == file.size && have > 0) {
        if (callbacks.onReceived)
            callbacks.onReceived(have);
        co_return;
    }
    const QString folder = QFileInfo(partPath).absolutePath();
    DownloadsService::ensureRoom(folder, file.size - have, keptFree);

    QNetworkRequest get = request(baseUrl, HostProtocol::path(protocol::RouteId::download, file.id), token);
    if (have > 0) {
        get.setRawHeader("Range", ByteRange::resumeFrom(have));
        get.setRawHeader("If-Range", entityTag);
    }
    // What the answer's head says, checked alike on both ways of reading it; the offset it starts at.
    auto checkAnswer = [&](int status, const QByteArray &contentRange,
                           std::optional<qint64> length) -> qint64 {
        if (status == 401)
            refuseToken(baseUrl, token);
        if (status == 502)
            throw AppError(QStringLiteral("Host is offline."));
        if (status == 416) {
            // What is held runs to or past the end of the host's file: it is not a start of it.
            part.resize(0);
            throw AppError(QStringLiteral("The file changed on the host; it will be fetched again."));
        }
        if (status == 404 || status == 410)
            throw AppError(QStringLiteral("The file is no longer shared on the host."));
        if (status != 200 && status != 206)
            throw AppError(QStringLiteral("Download failed (%1).").arg(status));
        qint64 offset = 0;
        if (status == 206) {
            const auto answered = ByteRange::parseContentRange(contentRange);
            if (!answered || answered->span.start != have || answered->size != file.size ||
                answered->span.length != file.size - have)
                throw AppError(QStringLiteral("The host sent another part of the file than asked for."));
            offset = have;
        }
        if (length && *length != file.size - offset)
            throw AppError(QStringLiteral("The host offered %1 bytes for a file listed at %2 bytes.")
                               .arg(offset + *length)
                               .arg(file.size));
        if (!part.resize(offset) || !part.seek(offset))
            throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(partPath, part.errorString()));
        return offset;
    };
    constexpr qint64 roomCheckStep = 1 << 20;
    qint64 count = 0;
    qint64 nextRoomCheck = 0;
    auto take = [&](const QByteArray &chunk) {
        if (chunk.size() > file.size - count)
            throw AppError(QStringLiteral("The host sent more than the listed %1 bytes.").arg(file.size));
        if (count + chunk.size() >= nextRoomCheck) {
            DownloadsService::ensureRoom(folder, file.size - count, keptFree);
            nextRoomCheck = count + chunk.size() + roomCheckStep;
        }
        if (part.write(chunk) != chunk.size())
            throw FileSystemError(QStringLiteral("Cannot write %1: %2").arg(partPath, part.errorString()));
        count += chunk.size();
        if (callbacks.onReceived)
            callbacks.onReceived(count);
    };
    auto brokeOff = [&] {
        if (count < file.size)
            throw NetworkError(
                QNetworkReply::RemoteHostClosedError,
                QStringLiteral("The download broke off (%1 of %2 bytes).").arg(count).arg(file.size));
    };

    // A large download straight from a host reads its own socket: a connection of its own costs a TLS
    // handshake, small next to the body's cost through the manager from a few MiB up. Smaller ones keep
    // the manager's kept-alive connections, so that a batch of small files is not a handshake each.
    constexpr qint64 ownSocketFromBytes = 4 << 20;
    if (isDirect(baseUrl) && file.size - have >= ownSocketFromBytes) {
        DirectAnswer answer(sockets.get(), stall);
        if (stopper)
            answer.stopWith(stopper);
        co_await answer.open(get);
        if (!self)
            throwClosed();
        const qint64 offset = checkAnswer(answer.status, answer.header("Content-Range"), answer.length);
        if (callbacks.onStarted)
            callbacks.onStarted(answer.header("ETag"));
        count = offset;
        nextRoomCheck = count + roomCheckStep;
        // Blocks of this size go to the disk in one write each.
        constexpr qint64 batchBytes = 1 << 20;
        for (;;) {
            if (answer.available() > 0) {
                take(answer.read(batchBytes));
                continue;
            }
            if (answer.ended(count - offset))
                break;
            co_await answer.body(batchBytes, count - offset);
            if (!self)
                throwClosed();
        }
        if (count < file.size)
            answer.throwIfFailed();
        brokeOff();
        co_return;
    }

    get.setTransferTimeout(int(stall.count()));
    auto reply = own(manager()->get(get));
    reply->setReadBufferSize(4 << 20);
    if (stopper)
        QObject::connect(stopper, &QObject::destroyed, reply.get(), &QNetworkReply::abort);

    co_await Readable(reply.get());
    if (!self)
        throwClosed();
    const int status = statusOf(reply.get());
    if (status == 0 && reply->error() != QNetworkReply::NoError)
        throw NetworkError(reply->error(), reply->errorString());
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 offset = checkAnswer(status, reply->rawHeader("Content-Range"),
                                      length.isValid() ? std::optional(length.toLongLong()) : std::nullopt);
    if (callbacks.onStarted)
        callbacks.onStarted(reply->rawHeader("ETag"));

    count = offset;
    nextRoomCheck = count + roomCheckStep;
    for (;;) {
        if (reply->bytesAvailable() > 0) {
            take(reply->read(std::min<qint64>(reply->bytesAvailable(), roomCheckStep)));
            continue;
        }
        if (reply->isFinished())
            break;
        co_await Readable(reply.get());
        if (!self)
            throwClosed();
    }
    const auto error = reply->error();
    if (error != QNetworkReply::NoError && error != QNetworkReply::RemoteHostClosedError)
        throw NetworkError(error, reply->errorString());
    brokeOff();
}

QCoro::Task<void> ClientService::deleteOnHost(QString baseUrl, QString token, QString fileId) {
    if (!HostProtocol::isLowerHex(fileId, HostAnswers::fileIdLength))
        throw AppError(QStringLiteral("Delete failed (no such file)."));
    auto reply = own(manager()->post(
        request(baseUrl, HostProtocol::path(protocol::RouteId::deleteFile, fileId), token), QByteArray()));
    bound(reply, maxPairAnswerBytes);
    Deadline deadline(reply.get(), deleteTimeout);
    const Body answer = co_await readBody(reply, maxPairAnswerBytes);
    if (answer.oversized)
        throwTooLarge(maxPairAnswerBytes, QStringLiteral("its answer to the deletion"));
    throwIfNetworkFailure(reply.get(), deadline);
    const int status = statusOf(reply.get());
    if (status == 200)
        co_return;
    if (status == 401)
        refuseToken(baseUrl, token);
    if (status == 403)
        throw AppError(QStringLiteral("Deletion was declined on the host device."));
    throw AppError(QStringLiteral("Delete failed (%1).").arg(status));
}

QCoro::Task<QByteArray> ClientService::thumbnail(QString baseUrl, QString token, QString fileId,
                                                 std::chrono::milliseconds timeout) {
    return fileBytes(baseUrl, token, protocol::RouteId::thumbnail, fileId, maxThumbnailBytes,
                     QStringLiteral("a thumbnail"), QStringLiteral("Thumbnail failed (%1)."), timeout, {});
}

QCoro::Task<QByteArray> ClientService::picture(QString baseUrl, QString token, QString fileId,
                                               std::chrono::milliseconds timeout, QPointer<QObject> stopper) {
    return fileBytes(baseUrl, token, protocol::RouteId::download, fileId, maxPictureBytes,
                     QStringLiteral("the picture"), QStringLiteral("Picture failed (%1)."), timeout, stopper);
}

QCoro::Task<QByteArray> ClientService::fileBytes(QString baseUrl, QString token, protocol::RouteId route,
                                                 QString fileId, qsizetype limit, QString what,
                                                 QString failure, std::chrono::milliseconds timeout,
                                                 QPointer<QObject> stopper) {
    // Only ids as hosts make them go into a path; the listing dropped every other.
    if (!HostProtocol::isLowerHex(fileId, HostAnswers::fileIdLength))
        throw AppError(failure.arg(QStringLiteral("no such file")));
    auto reply = own(manager()->get(request(baseUrl, HostProtocol::path(route, fileId), token)));
    bound(reply, limit);
    if (stopper)
        QObject::connect(stopper, &QObject::destroyed, reply.get(), &QNetworkReply::abort);
    Deadline deadline(reply.get(), timeout);
    Body answer = co_await readBody(reply, limit);
    if (answer.oversized)
        throwTooLarge(limit, what);
    throwIfNetworkFailure(reply.get(), deadline);
    const int status = statusOf(reply.get());
    if (status != 200)
        throw AppError(failure.arg(status));
    if (reply->error() != QNetworkReply::NoError)
        throw NetworkError(reply->error(), reply->errorString());
    co_return std::move(answer.bytes);
}
