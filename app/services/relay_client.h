#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkReply;
class QWebSocket;

namespace RelayStatusNs {
Q_NAMESPACE
enum class RelayStatus { disconnected, connecting, connected };
Q_ENUM_NS(RelayStatus)
} // namespace RelayStatusNs
using RelayStatusNs::RelayStatus;

// The host's tunnel to a relay server: one WebSocket that carries relayed HTTP requests down to this
// device, where they are replayed against the host server on the loopback address, and carries the
// answers back up as they are read. While the tunnel is wanted, a lost connection is retried with a
// growing delay.
class RelayClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(RelayStatusNs::RelayStatus status READ status NOTIFY statusChanged)
public:
    // Largest body slice per "chunk" message.
    static constexpr qsizetype sliceSize = 65536;
    // Reading local answers pauses while more than this waits to go out on the tunnel.
    static constexpr qint64 sendHighWater = 1 << 20;

    RelayClient(QString deviceId, QString hostKey, std::function<int()> localPort, QObject *parent = nullptr);
    ~RelayClient() override;

    // The relay address in WebSocket form: trimmed, one trailing "/" dropped, http(s) mapped to ws(s),
    // a bare address taken as secure.
    static QString toWsUrl(const QString &address);
    // The tunnel endpoint: wsAddress + "/ws" with the single query parameter "id".
    static QUrl tunnelUrl(const QString &wsAddress, const QString &deviceId);

    QCoro::Task<void> start(QString relayUrl, QString secret);
    QCoro::Task<void> stop();
    void dispose();

    RelayStatus status() const { return currentStatus; }

    // The length of one back-off second; tests shorten it. The stability period is 30 of them.
    void setSecondLength(std::chrono::milliseconds length) { second = length; }

signals:
    void statusChanged();
    // An opening attempt ended (opened, failed or superseded); start() waits on it.
    void attemptSettled();

private:
    struct Exchange {
        qint64 rid = 0;
        QPointer<QNetworkReply> reply;
        bool headSent = false;
        bool finished = false;
    };

    QCoro::Task<void> connectTunnel();
    void discardSocket();
    void onOpened(QWebSocket *ws);
    void onSocketGone(QWebSocket *ws);
    void onDisconnected();
    void onMessage(const QString &frame);
    void handleRequest(const QJsonObject &message);
    void abortRequest(qint64 rid);
    void cancelAll();
    void pump(Exchange &exchange);
    void pumpAll();
    void finishExchange(qint64 rid);
    void sendHead(Exchange &exchange);
    void sendError(qint64 rid, const QString &message);
    void send(const QByteArray &json);
    void setStatus(RelayStatus value);
    bool paused() const;

    QString deviceId;
    QString hostKey;
    std::function<int()> localPort;
    QString wsAddress;
    QString relaySecret;
    bool active = false;
    int attempt = 1;
    std::chrono::milliseconds second{1000};
    QWebSocket *socket = nullptr;
    bool socketOpen = false;
    quint64 pendingAttempt = 0;
    quint64 attempts = 0;
    QTimer retryTimer;
    QTimer stabilityTimer;
    std::map<qint64, std::unique_ptr<Exchange>> inFlight;
    QNetworkAccessManager *local = nullptr;
    RelayStatus currentStatus = RelayStatus::disconnected;
};
