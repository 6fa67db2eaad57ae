#include "relay_client.h"

#include "protocol/routes.h"
#include "protocol/tunnel_wire.h"
#include "utils/alive.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "websocket_client.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <qcoro/qcorosignal.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tunnel = protocol::tunnel;

namespace {

constexpr qsizetype frameHeaderSize = qsizetype(tunnel::frameHeaderBytes);
static_assert(RelayClient::sliceSize == qsizetype(tunnel::maxFrameData));

QLatin1String latin1(std::string_view text) {
    return QLatin1String(text.data(), qsizetype(text.size()));
}

QByteArray bytesOf(std::string_view text) {
    return QByteArray(text.data(), qsizetype(text.size()));
}

constexpr int stableSeconds = 30;
constexpr int maxDelaySeconds = 30;

// Reads up to `length` bytes at `offset` of an open file without moving its position; what was read,
// -1 on failure.
qint64 readAt(int descriptor, char *into, qint64 length, qint64 offset) {
#ifdef _WIN32
    if (_lseeki64(descriptor, offset, SEEK_SET) < 0)
        return -1;
    return _read(descriptor, into, unsigned(std::min<qint64>(length, 1 << 30)));
#else
    for (;;) {
        const ssize_t got = ::pread(descriptor, into, size_t(length), off_t(offset));
        if (got >= 0 || errno != EINTR)
            return qint64(got);
    }
#endif
}

std::optional<qint64> readRid(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    const qint64 rid = value.toInteger(std::numeric_limits<qint64>::min());
    if (rid == std::numeric_limits<qint64>::min())
        return std::nullopt;
    return rid;
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty())
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
    });
}

QString headerText(const QJsonValue &value) {
    if (value.isString())
        return value.toString();
    if (value.isDouble() || value.isBool())
        return value.toVariant().toString();
    if (value.isNull() || value.isUndefined())
        return QString();
    return QString::fromUtf8(
        QJsonDocument(value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject()))
            .toJson(QJsonDocument::Compact));
}

} // namespace

RelayClient::RelayClient(QString deviceId, QString hostKey, Responder responder, QObject *parent)
    : QObject(parent), deviceId(std::move(deviceId)), hostKey(std::move(hostKey)),
      responder(std::move(responder)) {
    retryTimer.setSingleShot(true);
    stabilityTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, [this] { connectTunnel(); });
    connect(&stabilityTimer, &QTimer::timeout, this, [this] { attempt = 1; });
    silenceTimer.setSingleShot(true);
    probeTimer.setSingleShot(true);
    connect(&pingTimer, &QTimer::timeout, this, [this] {
        if (socket && socketOpen)
            socket->ping();
    });
    connect(&silenceTimer, &QTimer::timeout, this, &RelayClient::giveUpSilentConnection);
    connect(&probeTimer, &QTimer::timeout, this, [this] {
        // A network change made this loss likely; the next attempt should not wait long.
        attempt = 1;
        giveUpSilentConnection();
    });
}

RelayClient::~RelayClient() {
    cancelAll();
    discardSocket();
}

QString RelayClient::toWsUrl(const QString &address) {
    QString text = address.trimmed();
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    if (text.startsWith(QLatin1String("https://")))
        return QStringLiteral("wss://") + text.mid(8);
    if (text.startsWith(QLatin1String("http://")))
        return QStringLiteral("ws://") + text.mid(7);
    if (text.startsWith(QLatin1String("wss://")) || text.startsWith(QLatin1String("ws://")))
        return text;
    return QStringLiteral("wss://") + text;
}

QUrl RelayClient::tunnelUrl(const QString &wsAddress, const QString &deviceId) {
    QUrl url(wsAddress);
    url.setPath(url.path() + latin1(protocol::relay::tunnelPath));
    url.setQuery(latin1(protocol::relay::hostIdParameter) + QLatin1Char('=') +
                 QString::fromLatin1(QUrl::toPercentEncoding(deviceId)));
    return url;
}

QCoro::Task<void> RelayClient::start(QString relayUrl, QString secret) {
    const QString address = toWsUrl(relayUrl);
    if (active && address == wsAddress && secret == relaySecret && socket && socketOpen)
        co_return;
    if (address != wsAddress || secret != relaySecret)
        setProblem(RelayProblem::none);
    wsAddress = address;
    relaySecret = secret;
    active = true;
    attempt = 1;
    co_await connectTunnel();
}

namespace {
// The system's certificate authorities plus those named the way OpenSSL's own tools take them
// (SSL_CERT_FILE: a PEM bundle; SSL_CERT_DIR: folders of PEM files, ':'-separated), for a relay behind
// a private CA. Empty when neither is set: the socket's defaults apply.
QList<QSslCertificate> tunnelCaCertificates() {
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    const QString dirs = qEnvironmentVariable("SSL_CERT_DIR");
    if (file.isEmpty() && dirs.isEmpty())
        return {};
    QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    if (!file.isEmpty())
        authorities += QSslCertificate::fromPath(file, QSsl::Pem);
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        authorities += QSslCertificate::fromPath(dir + QStringLiteral("/*"), QSsl::Pem,
                                                 QSslCertificate::PatternSyntax::Wildcard);
    return authorities;
}
} // namespace

QCoro::Task<void> RelayClient::connectTunnel() {
    if (!active || wsAddress.isEmpty())
        co_return;
    // Whatever was scheduled or half-open gives way: the tunnel holds one connection at most.
    retryTimer.stop();
    discardSocket();
    setStatus(RelayStatus::connecting);

    auto *ws = new WebSocketClient(this);
    socket = ws;
    socketOpen = false;
    const quint64 id = ++attempts;
    pendingAttempt = id;
    connect(ws, &WebSocketClient::connected, this, [this, ws] { onOpened(ws); });
    connect(ws, &WebSocketClient::disconnected, this, [this, ws] { onSocketGone(ws); });
    connect(ws, &WebSocketClient::textMessageReceived, this, [this](const QByteArray &frame) {
        heard();
        onMessage(frame);
    });
    connect(ws, &WebSocketClient::binaryMessageReceived, this, [this](const QByteArray &frame) {
        heard();
        onBinary(frame);
    });
    connect(ws, &WebSocketClient::pong, this, [this] { heard(); });
    connect(ws, &WebSocketClient::bytesWritten, this, [this, ws] {
        // Room in a send buffer that was full means the relay is taking data: it is alive even while
        // its pongs wait behind that data.
        if (ws->bytesToWrite() > 0)
            heard();
        if (!paused())
            pumpAll();
    });

    QList<QPair<QByteArray, QByteArray>> headers{{bytesOf(tunnel::hostKeyHeader), hostKey.toUtf8()}};
    if (!relaySecret.isEmpty())
        headers.append({bytesOf(tunnel::secretHeader), relaySecret.toUtf8()});
    ws->setCaCertificates(tunnelCaCertificates());
    ws->open(tunnelUrl(wsAddress, deviceId), headers, {bytesOf(tunnel::tunnelProtocol)});
    // A relay, or something in the way, that takes the connection and never answers the upgrade would
    // otherwise hold the tunnel at "connecting" for good.
    silenceTimer.start(second * deadSeconds);

    const Alive self(this);
    while (self && pendingAttempt == id)
        co_await qCoro(this, &RelayClient::attemptSettled);
}

// Drops the present connection or opening attempt without treating it as a loss.
void RelayClient::discardSocket() {
    stabilityTimer.stop();
    stopKeepAlive();
    // Answers belong to the connection their request came on; a new connection knows nothing of them.
    cancelAll();
    if (WebSocketClient *ws = std::exchange(socket, nullptr)) {
        socketOpen = false;
        ws->disconnect(this);
        ws->abort();
        ws->deleteLater();
    }
    if (pendingAttempt) {
        pendingAttempt = 0;
        emit attemptSettled();
    }
}

void RelayClient::onOpened(WebSocketClient *ws) {
    if (ws != socket)
        return;
    socketOpen = true;
    tunnel2 = ws->subprotocol() == latin1(tunnel::tunnelProtocol);
    stabilityTimer.start(second * stableSeconds);
    pingTimer.start(second * pingSeconds);
    silenceTimer.start(second * deadSeconds);
    setProblem(RelayProblem::none);
    setStatus(RelayStatus::connected);
    qCDebug(lcRelay).noquote() << QStringLiteral("Relay connected: ") +
                                      ws->requestUrl().adjusted(QUrl::RemoveQuery).toString();
    pendingAttempt = 0;
    emit attemptSettled();
}

void RelayClient::onSocketGone(WebSocketClient *ws, const QString &reason) {
    if (ws != socket)
        return;
    const bool wasOpen = std::exchange(socketOpen, false);
    const QString error = reason.isEmpty() ? ws->errorString() : reason;
    socket = nullptr;
    ws->disconnect(this);
    ws->abort();
    ws->deleteLater();
    stopKeepAlive();
    cancelAll();
    if (!wasOpen) {
        qCDebug(lcRelay).noquote() << QStringLiteral("Relay connect failed: ") + error;
        setProblem(problemFromError(error));
    }
    const bool settling = std::exchange(pendingAttempt, 0) != 0;
    onDisconnected();
    if (settling)
        emit attemptSettled();
}

void RelayClient::onDisconnected() {
    stabilityTimer.stop();
    if (!active) {
        setStatus(RelayStatus::disconnected);
        return;
    }
    setStatus(RelayStatus::connecting);
    retryTimer.stop();
    qCDebug(lcRelay).noquote() << QStringLiteral("Relay disconnected; retrying in %1s").arg(attempt);
    retryTimer.start(second * attempt);
    attempt = std::clamp(attempt * 2, 1, maxDelaySeconds);
}

RelayProblem RelayClient::problemFromError(const QString &error) {
    if (error.startsWith(WebSocketClient::notSecureError))
        return RelayProblem::notSecure;
    // The status of a refused upgrade is named only in the error text.
    static const QRegularExpression status(QStringLiteral("status code: (\\d{3})"));
    const auto match = status.match(error);
    if (match.hasMatch()) {
        const int code = match.captured(1).toInt();
        if (code == 401)
            return RelayProblem::wrongSecret;
        if (code == 403)
            return RelayProblem::idHeld;
    }
    return RelayProblem::unreachable;
}

void RelayClient::heard() {
    if (!socketOpen)
        return;
    silenceTimer.start(second * deadSeconds);
    probeTimer.stop();
}

void RelayClient::stopKeepAlive() {
    pingTimer.stop();
    silenceTimer.stop();
    probeTimer.stop();
}

void RelayClient::checkAlive() {
    if (!active || !socket || !socketOpen || probeTimer.isActive())
        return;
    socket->ping();
    probeTimer.start(second * probeSeconds);
}

// Nothing came back from an open connection for too long: the network under it is gone without a word
// (no FIN, no RST), so it is treated as lost and reopened. An opening that got no answer in that time
// is a failed attempt.
void RelayClient::giveUpSilentConnection() {
    if (!socket)
        return;
    if (!socketOpen) {
        onSocketGone(socket, QStringLiteral("no answer to the opening in %1 s").arg(deadSeconds));
        return;
    }
    qCDebug(lcRelay).noquote() << QStringLiteral("Relay connection silent; reconnecting");
    onSocketGone(socket);
}

QCoro::Task<void> RelayClient::stop() {
    active = false;
    retryTimer.stop();
    stabilityTimer.stop();
    stopKeepAlive();
    cancelAll();
    WebSocketClient *ws = std::exchange(socket, nullptr);
    const bool wasOpen = std::exchange(socketOpen, false);
    if (pendingAttempt) {
        pendingAttempt = 0;
        emit attemptSettled();
    }
    if (ws) {
        ws->disconnect(this);
        if (wasOpen && ws->state() != WebSocketClient::State::unconnected) {
            // The closing socket outlives this object if it has to, so the wait below always ends.
            ws->setParent(nullptr);
            const Alive self(this);
            ws->close();
            if (ws->state() != WebSocketClient::State::unconnected)
                co_await qCoro(ws, &WebSocketClient::disconnected, std::chrono::seconds(5));
            ws->abort();
            ws->deleteLater();
            if (!self)
                co_return;
        } else {
            ws->abort();
            ws->deleteLater();
        }
    }
    if (!active) {
        setProblem(RelayProblem::none);
        setStatus(RelayStatus::disconnected);
    }
}

void RelayClient::dispose() {
    stop();
    cancelAll();
    disposed = true;
    disconnect(this, &RelayClient::statusChanged, nullptr, nullptr);
}

void RelayClient::setStatus(RelayStatus value) {
    if (currentStatus == value)
        return;
    currentStatus = value;
    emit statusChanged();
}

void RelayClient::setProblem(RelayProblem value) {
    if (currentProblem == value)
        return;
    currentProblem = value;
    emit statusChanged();
}

RelayClient::Command RelayClient::readCommand(const QByteArray &text, bool extended) {
    using Kind = Command::Kind;
    Command command;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return command;
    const QJsonObject message = document.object();
    const QJsonValue kind = message.value(latin1(tunnel::key::kind));
    const auto rid = readRid(message.value(latin1(tunnel::key::rid)));
    if (!rid)
        return command;
    command.rid = *rid;
    if (kind == latin1(tunnel::kind::abort)) {
        command.kind = Kind::abort;
        return command;
    }
    if (extended && kind == latin1(tunnel::kind::end)) {
        command.kind = Kind::endBody;
        return command;
    }
    if (extended && kind == latin1(tunnel::kind::window)) {
        const QJsonValue amount = message.value(latin1(tunnel::key::bytes));
        command.kind = Kind::window;
        command.amount = amount.isDouble() ? amount.toInteger(-1) : -1;
        return command;
    }
    if (kind != latin1(tunnel::kind::request))
        return command;

    const auto refuse = [&command](const QString &why) {
        command.kind = Kind::refusal;
        command.refusal = why;
        return command;
    };
    const QJsonValue methodValue = message.value(latin1(tunnel::key::method));
    const QJsonValue pathValue = message.value(latin1(tunnel::key::path));
    const QJsonValue headersValue = message.value(latin1(tunnel::key::headers));
    const QJsonValue bodyValue = message.value(latin1(tunnel::key::body));

    const QByteArray method =
        methodValue.isString() ? methodValue.toString().toUtf8() : QByteArrayLiteral("GET");
    if (!isToken(method))
        return refuse(QStringLiteral("Invalid method"));

    QString path = pathValue.isString() ? pathValue.toString() : QStringLiteral("/");
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));

    if (extended) {
        const QJsonValue windowValue = message.value(latin1(tunnel::key::window));
        const qint64 window = windowValue.isDouble() ? windowValue.toInteger(-1) : -1;
        if (window < 0)
            return refuse(QStringLiteral("Invalid window"));
        command.window = window;
        command.awaitingBody = message.value(latin1(tunnel::key::stream)).toBool(false);
    }

    if (bodyValue.isString()) {
        auto decoded = QByteArray::fromBase64Encoding(bodyValue.toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return refuse(QStringLiteral("Invalid base64 body"));
        command.request.body = std::move(*decoded);
    } else if (!bodyValue.isNull() && !bodyValue.isUndefined()) {
        return refuse(QStringLiteral("Invalid base64 body"));
    }

    HostRequest &request = command.request;
    request.method = method;
    request.target = path.toUtf8();
    // What the listener would refuse for its form is refused the same way; the relay has already
    // dechunked any body and no "Host" is needed here.
    if (request.target.size() > HostRequest::maxTargetBytes)
        request.refusal = 414;
    else if (request.target.contains(' '))
        request.refusal = 400;
    if (headersValue.isObject()) {
        const QJsonObject headers = headersValue.toObject();
        qsizetype headBytes = request.target.size() + method.size();
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            const QByteArray name = it.key().toUtf8();
            const QByteArray value = headerText(it.value()).toUtf8();
            headBytes += name.size() + value.size() + 4;
            if (!isToken(name) || value.contains('\r') || value.contains('\n') || value.contains('\0'))
                continue;
            const QByteArray lower = name.toLower();
            if (lower == "authorization")
                request.authorization = value;
            else if (lower == "range")
                request.range = value;
            else if (lower == "if-range")
                request.ifRange = value;
        }
        if (request.refusal == 0 &&
            (headBytes > HostRequest::maxHeaderBytes || headers.size() > HostRequest::maxHeaderFields))
            request.refusal = 431;
    }
    command.kind = Kind::request;
    return command;
}

std::optional<qint64> RelayClient::bodyFrameRid(QByteArrayView frame) {
    const auto parsed = tunnel::parseFrame(std::string_view(frame.data(), std::size_t(frame.size())));
    if (!parsed || parsed->kind != tunnel::dataFrameKind)
        return std::nullopt;
    return qint64(parsed->rid);
}

void RelayClient::onMessage(const QByteArray &frame) {
    Command command = readCommand(frame, tunnel2);
    switch (command.kind) {
    case Command::Kind::none:
        break;
    case Command::Kind::request:
    case Command::Kind::refusal:
        handleRequest(std::move(command));
        break;
    case Command::Kind::abort:
        abortRequest(command.rid);
        break;
    case Command::Kind::endBody:
        endRequestBody(command.rid);
        break;
    case Command::Kind::window:
        growWindow(command.rid, command.amount);
        break;
    }
}

void RelayClient::onBinary(const QByteArray &frame) {
    const auto rid = tunnel2 ? bodyFrameRid(frame) : std::nullopt;
    if (!rid)
        return;
    auto it = inFlight.find(*rid);
    if (it == inFlight.end() || !it->second->awaitingBody)
        return;
    Exchange &exchange = *it->second;
    const qsizetype length = frame.size() - frameHeaderSize;
    if (exchange.request.body.size() + length > maxRequestBody) {
        sendError(*rid, QStringLiteral("Request body too large"));
        inFlight.erase(it);
        return;
    }
    exchange.request.body.append(frame.constData() + frameHeaderSize, length);
}

void RelayClient::endRequestBody(qint64 rid) {
    auto it = inFlight.find(rid);
    if (it == inFlight.end() || !it->second->awaitingBody)
        return;
    it->second->awaitingBody = false;
    dispatch(*it->second);
}

void RelayClient::growWindow(qint64 rid, qint64 n) {
    auto it = inFlight.find(rid);
    if (it == inFlight.end() || n <= 0)
        return;
    Exchange &exchange = *it->second;
    exchange.window = n > std::numeric_limits<qint64>::max() - exchange.window
                          ? std::numeric_limits<qint64>::max()
                          : exchange.window + n;
    pump(exchange);
}

void RelayClient::handleRequest(Command command) {
    const qint64 rid = command.rid;
    // A relay that reuses an id while the first answer still streams gets the new answer only.
    abortRequest(rid);
    if (command.kind == Command::Kind::refusal)
        return sendError(rid, command.refusal);
    if (disposed || !responder)
        return sendError(rid, QStringLiteral("Host server is not serving"));

    auto exchange = std::make_unique<Exchange>();
    exchange->rid = rid;
    exchange->serial = ++serials;
    exchange->window = command.window;
    exchange->awaitingBody = command.awaitingBody;
    exchange->request = std::move(command.request);
    Exchange &stored = *(inFlight[rid] = std::move(exchange));
    if (!stored.awaitingBody)
        dispatch(stored);
}

void RelayClient::dispatch(Exchange &exchange) {
    HostRequest request = std::exchange(exchange.request, HostRequest());
    // As the listener does: a body over the cap is not kept, and the route judges the request without it.
    if (request.body.size() > maxRequestBody) {
        request.body = QByteArray();
        request.bodyTooLarge = true;
    }
    auto task = answer(exchange.rid, exchange.serial, std::move(request));
    Q_UNUSED(task)
}

// Waits for the host server's answer; an exchange aborted or replaced meanwhile drops it.
QCoro::Task<void> RelayClient::answer(qint64 rid, quint64 serial, HostRequest request) {
    const Alive self(this);
    std::optional<HostAnswer> answer;
    QString failure;
    try {
        answer = co_await responder(std::move(request));
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    auto it = inFlight.find(rid);
    if (it == inFlight.end() || it->second->serial != serial)
        co_return;
    if (!answer) {
        sendError(rid, failure);
        finishExchange(rid);
        co_return;
    }
    Exchange &exchange = *it->second;
    exchange.answered = true;
    exchange.answer = std::move(*answer);
    const HostAnswer &given = exchange.answer;
    // The listener's reading of an answer's file span.
    if (given.file.isOpen()) {
        const qint64 offset = std::clamp<qint64>(given.fileOffset, 0, given.file.size());
        exchange.position = offset;
        exchange.remaining = given.fileLength < 0 ? given.file.size() - offset
                                                  : std::min(given.fileLength, given.file.size() - offset);
    } else {
        exchange.position = 0;
        exchange.remaining = given.body.size();
    }
    sendHead(exchange);
    pump(exchange);
}

bool RelayClient::paused() const {
    return socket && socketOpen && socket->bytesToWrite() > sendHighWater;
}

// Moves what the answer has left onto the tunnel, as far as the tunnel and the window take it, and
// closes the exchange once its body is all sent.
void RelayClient::pump(Exchange &exchange) {
    if (exchange.awaitingBody || !exchange.answered)
        return;
    const qint64 rid = exchange.rid;
    while (!paused() && exchange.window > 0 && exchange.remaining > 0) {
        const bool moved = tunnel2 ? sendBodyFrames(exchange) : sendBodyChunk(exchange);
        if (exchange.remaining < 0) {
            // The file could not be read on: the answer ends short, as a cut connection would end it.
            sendError(rid, QStringLiteral("Could not read the file"));
            return finishExchange(rid);
        }
        if (!moved)
            break;
    }
    if (exchange.remaining > 0)
        return;
    send(bytesOf(tunnel::endMessage(rid)));
    finishExchange(rid);
}

void RelayClient::pumpAll() {
    std::vector<qint64> rids;
    rids.reserve(inFlight.size());
    for (const auto &entry : inFlight)
        rids.push_back(entry.first);
    for (qint64 rid : rids) {
        if (paused())
            return;
        if (auto it = inFlight.find(rid); it != inFlight.end())
            pump(*it->second);
    }
}

void RelayClient::sendHead(Exchange &exchange) {
    const HostAnswer &given = exchange.answer;
    tunnel::Headers headers;
    for (const std::string_view name : tunnel::answerHeaders) {
        if (name == "content-length") {
            // What the listener would send: the length of what follows.
            headers.emplace_back(std::string(name), std::to_string(exchange.remaining));
            continue;
        }
        const QByteArrayView key(name.data(), qsizetype(name.size()));
        for (const auto &[headerName, value] : given.headers)
            if (headerName.compare(key, Qt::CaseInsensitive) == 0) {
                // Through QString, so that the value sent is UTF-8 whatever bytes the header held.
                headers.emplace_back(std::string(name), QString::fromUtf8(value).toStdString());
                break;
            }
    }
    send(bytesOf(tunnel::headMessage(exchange.rid, given.status, headers)));
}

void RelayClient::sendError(qint64 rid, const QString &message) {
    send(bytesOf(tunnel::errorMessage(rid, message.toStdString())));
}

// Up to `wanted` bytes of the answer body at its position into `into`, the position moved past them;
// 0 when the file ends early, -1 when it can't be read (`remaining` is then negative).
qint64 RelayClient::readBody(Exchange &exchange, char *into, qint64 wanted) {
    wanted = std::min(wanted, exchange.remaining);
    qint64 got = 0;
    if (exchange.answer.file.isOpen()) {
        got = readAt(exchange.answer.file.descriptor(), into, wanted, exchange.position);
        if (got <= 0) {
            // Shorter than it was when opened, or unreadable.
            exchange.remaining = -1;
            return -1;
        }
    } else {
        got = wanted;
        std::memcpy(into, exchange.answer.body.constData() + exchange.position, size_t(got));
    }
    exchange.position += got;
    exchange.remaining -= got;
    return got;
}

// Without the extension: one base64 "chunk" message.
bool RelayClient::sendBodyChunk(Exchange &exchange) {
    QByteArray data(std::min(qint64(sliceSize), exchange.remaining), Qt::Uninitialized);
    const qint64 got = readBody(exchange, data.data(), data.size());
    if (got <= 0)
        return false;
    data.truncate(got);
    const QByteArray base64 = data.toBase64();
    send(bytesOf(tunnel::chunkMessage(exchange.rid,
                                      std::string_view(base64.constData(), std::size_t(base64.size())))));
    return true;
}

// Moves what the window allows of the answer into data frames laid out back to back in one buffer, read
// straight into place (from the file, with no buffer between) and masked there, and sends them with one
// write: each byte is copied once on its way, and a write carries up to batchFrames frames.
bool RelayClient::sendBodyFrames(Exchange &exchange) {
    const qint64 total = std::min({qint64(sliceSize) * batchFrames, exchange.window, exchange.remaining});
    if (!socket || !socketOpen) {
        // With no connection the data is dropped, as every message is; the exchange goes with the
        // connection.
        exchange.position += total;
        exchange.remaining -= total;
        exchange.window -= total;
        return total > 0;
    }
    qsizetype room = 0;
    for (qint64 rest = total; rest > 0; rest -= sliceSize) {
        const qint64 payload = frameHeaderSize + std::min(rest, qint64(sliceSize));
        room += WebSocketClient::headerSize(payload) + payload;
    }
    QByteArray batch(room, Qt::Uninitialized);
    char *at = batch.data();
    qint64 sent = 0;
    while (sent < total) {
        const qint64 wanted = std::min(total - sent, qint64(sliceSize));
        const qsizetype header = WebSocketClient::headerSize(frameHeaderSize + wanted);
        char *data = at + header + frameHeaderSize;
        const qint64 got = readBody(exchange, data, wanted);
        if (got <= 0)
            break;
        qsizetype used = header;
        if (got < wanted) {
            // A shorter frame may take a shorter header; the data moves up to it.
            used = WebSocketClient::headerSize(frameHeaderSize + got);
            std::memmove(at + used + frameHeaderSize, data, size_t(got));
        }
        tunnel::writeDataFrameHeader(at + used, quint64(exchange.rid));
        socket->sealBinaryFrame(at, frameHeaderSize + got);
        at += used + frameHeaderSize + got;
        sent += got;
        if (got < wanted)
            break;
    }
    batch.truncate(at - batch.constData());
    exchange.window -= sent;
    socket->sendFrames(std::move(batch));
    return sent > 0;
}

void RelayClient::send(const QByteArray &json) {
    if (socket && socketOpen)
        socket->sendText(json);
}

// The exchange ends: its file is closed, and an answer still on its way is dropped when it comes.
void RelayClient::finishExchange(qint64 rid) {
    inFlight.erase(rid);
}

void RelayClient::abortRequest(qint64 rid) {
    inFlight.erase(rid);
}

void RelayClient::cancelAll() {
    inFlight.clear();
}
