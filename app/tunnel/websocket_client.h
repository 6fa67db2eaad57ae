#pragma once

#include "websocket_codec.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QTcpSocket;

// The client end of one WebSocket connection (ws:// or wss://, the system's certificate checks), made
// for the relay tunnel: a frame goes out in a single write of header and masked payload, and binary
// frames a caller lays out in its own buffer are masked there and written together.
class WebSocketClient : public QObject {
    Q_OBJECT
public:
    enum class State { unconnected, connecting, open, closing };
    // Larger incoming messages close the connection (1009).
    static constexpr qint64 defaultMaxMessage = 32 * 1024 * 1024;
    // How the error of a wss:// connection begins when the server took the connection but did not
    // complete a TLS handshake (a plain HTTP server, a certificate that isn't trusted).
    static inline const QString notSecureError = QStringLiteral("The server did not answer securely");

    explicit WebSocketClient(QObject *parent = nullptr);
    ~WebSocketClient() override;

    void setMaxIncomingMessage(qint64 bytes) { maxMessage = bytes; }
    // Certificate authorities a wss:// server may chain to; empty: the system's.
    void setCaCertificates(QList<QSslCertificate> certificates) { caCertificates = std::move(certificates); }

    // Opens the connection and sends the opening handshake with these extra headers, offering these
    // subprotocols. connected() follows once the server has accepted, disconnected() on any failure.
    void open(const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers,
              const QByteArrayList &subprotocols);
    // Sends a close frame and waits for the server's close; disconnected() follows.
    void close(quint16 code = WebSocketCodec::normalClosure);
    // Drops the connection at once, without a signal.
    void abort();

    State state() const { return currentState; }
    QUrl requestUrl() const { return url; }
    // The subprotocol the server selected, empty for none.
    QByteArray subprotocol() const { return protocol; }
    QString errorString() const { return error; }
    // Bytes handed to the connection that it has not yet passed on.
    qint64 bytesToWrite() const;

    void sendText(QByteArrayView utf8);
    void sendBinary(QByteArrayView data);
    // Binary frames built in the caller's buffer, so that several go out in one write and the payload
    // needs no copy of its own: at `frame` lie headerSize(payloadLength) bytes of room, then the payload. The
    // header is written and the payload masked in place.
    static qsizetype headerSize(qint64 payloadLength) { return WebSocketCodec::headerSize(payloadLength); }
    void sealBinaryFrame(char *frame, qint64 payloadLength);
    // Sends frames sealed above, back to back, as they are.
    void sendFrames(QByteArray frames);
    void ping(QByteArrayView payload = {});

signals:
    void connected();
    // The connection ended, cleanly or not, or could not be opened; sent once.
    void disconnected();
    void textMessageReceived(const QByteArray &utf8);
    void binaryMessageReceived(const QByteArray &data);
    void pong();
    // The connection passed written data on.
    void bytesWritten();

private:
    void onTransportUp();
    void onReadyRead();
    void readFrames();
    void sendControl(WebSocketCodec::Opcode opcode, QByteArrayView payload);
    void failConnection(quint16 code, const QString &why);
    void finish(const QString &why);

    QPointer<QTcpSocket> socket;
    QList<QSslCertificate> caCertificates;
    QUrl url;
    QByteArray key;
    QByteArrayList offered;
    QByteArray request;
    QByteArray handshake;
    QByteArray protocol;
    QString error;
    State currentState = State::unconnected;
    qint64 maxMessage = defaultMaxMessage;
    WebSocketCodec::Reader reader{defaultMaxMessage};
    bool closeSent = false;
    // Mask keys come from a generator seeded per connection from the system's source.
    QRandomGenerator random;
};
