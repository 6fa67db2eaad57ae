#pragma once

// app/tunnel: the host's tunnel to a relay. It owns the WebSocket framing (websocket_codec), the client
// connection (websocket_client) and the relay client that hands relayed requests to the host server's
// routing and streams the answers back (relay_client). It may use the protocol library's tunnel codec,
// utils and the host API's request and answer types (sharing/host_listener.h); its owner hands it the
// device's id and key, the host server's entry for relayed requests, the relay's address and the relay
// secret.

#include "protocol/limits.h"
#include "sharing/host_listener.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class WebSocketClient;

namespace RelayStatusNs {
Q_NAMESPACE
enum class RelayStatus { disconnected, connecting, connected };
Q_ENUM_NS(RelayStatus)
// Why the tunnel is not up, as far as the last attempt tells: the relay could not be reached, or it
// refused this device (401: the relay secret is wrong or missing; 403: another key holds this id).
// notSecure: the relay took the connection but no TLS came of it (a relay without TLS at an address
// without a scheme, which is taken as https://).
enum class RelayProblem { none, unreachable, wrongSecret, idHeld, notSecure };
Q_ENUM_NS(RelayProblem)
} // namespace RelayStatusNs
using RelayStatusNs::RelayProblem;
using RelayStatusNs::RelayStatus;

// The host's tunnel to a relay server: one WebSocket that carries relayed HTTP requests down to this
// device, where each is handed to the host server's routing as it stands (no HTTP connection of its
// own), and carries the answers back up: a body as it is, a file read straight into tunnel frames only
// as fast as the tunnel and the request's window take it. While the tunnel is wanted, a lost connection is
// retried with a growing delay, and an open connection that falls silent is given up and reopened.
//
// When the relay selects the subprotocol protocol::tunnel::tunnelProtocol, bodies travel as binary
// frames (protocol/tunnel_wire.h) instead of base64 text, a relayed request body streams in before
// the request is replayed, and each answer body is sent only within the window the relay grants.
class RelayClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(RelayStatusNs::RelayStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(RelayStatusNs::RelayProblem problem READ problem NOTIFY statusChanged)
public:
    // The wire's constants are the protocol library's (protocol/tunnel_wire.h, protocol/limits.h).
    static constexpr qsizetype sliceSize = qsizetype(protocol::limits::sliceBytes);
    // Data frames sent with one write, at most.
    static constexpr int batchFrames = 4;
    // A streamed request body is held whole until the relay ends it; beyond this it is refused.
    static constexpr qint64 maxRequestBody = qint64(protocol::limits::maxRequestBody);
    // Keep-alive, in back-off seconds: a ping this often, and a connection from which nothing has been
    // heard for deadSeconds is taken for dead. After a network change an open connection must answer
    // within probeSeconds.
    static constexpr int pingSeconds = 20;
    static constexpr int deadSeconds = 45;
    static constexpr int probeSeconds = 5;
    // Reading answer files pauses while more than this waits to go out on the tunnel.
    static constexpr qint64 sendHighWater = 1 << 20;

    // Where relayed requests are answered: the host server's routes, token check and limits, past the
    // listener's network checks, which readCommand makes instead.
    using Responder = std::function<QCoro::Task<HostAnswer>(HostRequest)>;

    RelayClient(QString deviceId, QString hostKey, Responder responder, QObject *parent = nullptr);
    ~RelayClient() override;

    // The relay address in WebSocket form: trimmed, one trailing "/" dropped, http(s) mapped to ws(s),
    // a bare address taken as secure.
    static QString toWsUrl(const QString &address);
    // The tunnel endpoint: wsAddress + the relay's tunnel path with the single query parameter "id".
    static QUrl tunnelUrl(const QString &wsAddress, const QString &deviceId);

    QCoro::Task<void> start(QString relayUrl, QString secret);
    QCoro::Task<void> stop();
    void dispose();

    RelayStatus status() const { return currentStatus; }
    RelayProblem problem() const { return currentProblem; }
    // The open connection speaks the binary tunnel extension.
    bool extended() const { return socketOpen && tunnel2; }

    // The network changed under an open connection: ask the relay for a sign of life and reconnect at
    // once when none comes, rather than waiting for the silence limit.
    void checkAlive();

    // What a failed opening attempt's error text says about the cause.
    static RelayProblem problemFromError(const QString &error);

    // What one text message from the relay asks of the tunnel.
    struct Command {
        enum class Kind { none, request, refusal, abort, endBody, window };
        Kind kind = Kind::none; // none: not understood, or not on this connection; ignored
        qint64 rid = 0;
        QString refusal; // refusal: a request that is answered with this error and not made
        // request: what to hand to the host server
        HostRequest request;
        qint64 window = std::numeric_limits<qint64>::max();
        bool awaitingBody = false;
        qint64 amount = -1; // window: the bytes granted; not positive when unusable
    };
    // Reads a text message. `extended`: the connection speaks the tunnel extension. A request the
    // listener would refuse for its form (target or head too large, a space in the target) carries that
    // status in its `refusal`, as the listener's would.
    static Command readCommand(const QByteArray &text, bool extended);
    // The rid of a request body data frame; nothing for any other binary message.
    static std::optional<qint64> bodyFrameRid(QByteArrayView frame);

    // The length of one back-off second; tests shorten it. The stability period is 30 of them.
    void setSecondLength(std::chrono::milliseconds length) { second = length; }

signals:
    void statusChanged();
    // An opening attempt ended (opened, failed or superseded); start() waits on it.
    void attemptSettled();

private:
    struct Exchange {
        qint64 rid = 0;
        quint64 serial = 0; // tells a later request with the same rid apart
        // Under the extension: the request waits for its body, which streams in as data frames.
        bool awaitingBody = false;
        bool answered = false; // the host server gave its answer
        HostRequest request;
        HostAnswer answer;
        qint64 position = 0;  // the next byte to send: of the file when one is open, else of the body
        qint64 remaining = 0; // body bytes still to send
        // Answer bytes the relay will take now; unlimited without the extension.
        qint64 window = std::numeric_limits<qint64>::max();
    };

    QCoro::Task<void> connectTunnel();
    void discardSocket();
    void onOpened(WebSocketClient *ws);
    void onSocketGone(WebSocketClient *ws, const QString &reason = {});
    void onDisconnected();
    void heard();
    void giveUpSilentConnection();
    void stopKeepAlive();
    void onMessage(const QByteArray &frame);
    void onBinary(const QByteArray &frame);
    void handleRequest(Command command);
    void dispatch(Exchange &exchange);
    QCoro::Task<void> answer(qint64 rid, quint64 serial, HostRequest request);
    void endRequestBody(qint64 rid);
    void growWindow(qint64 rid, qint64 amount);
    void abortRequest(qint64 rid);
    void cancelAll();
    void pump(Exchange &exchange);
    void pumpAll();
    void finishExchange(qint64 rid);
    void sendHead(Exchange &exchange);
    void sendError(qint64 rid, const QString &message);
    void send(const QByteArray &json);
    bool sendBodyFrames(Exchange &exchange);
    bool sendBodyChunk(Exchange &exchange);
    qint64 readBody(Exchange &exchange, char *into, qint64 wanted);
    void setStatus(RelayStatus value);
    void setProblem(RelayProblem value);
    bool paused() const;

    QString deviceId;
    QString hostKey;
    Responder responder;
    QString wsAddress;
    QString relaySecret;
    bool active = false;
    int attempt = 1;
    std::chrono::milliseconds second{1000};
    WebSocketClient *socket = nullptr;
    bool socketOpen = false;
    bool tunnel2 = false;
    quint64 pendingAttempt = 0;
    quint64 attempts = 0;
    QTimer retryTimer;
    QTimer stabilityTimer;
    QTimer pingTimer;
    QTimer silenceTimer;
    QTimer probeTimer;
    std::map<qint64, std::unique_ptr<Exchange>> inFlight;
    quint64 serials = 0;
    bool disposed = false;
    RelayStatus currentStatus = RelayStatus::disconnected;
    RelayProblem currentProblem = RelayProblem::none;
};
