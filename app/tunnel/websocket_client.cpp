/*
 * Takes one connection from handshake to close over a Qt socket, leaving the bytes on the wire to
 * the codec. open() builds the upgrade request in advance, and onTransportUp() sends it when the
 * transport is ready. onReadyRead() collects the answer and then passes later bytes to the reader,
 * from which readFrames() emits messages and answers control frames. A connection ends in
 * finish(), which emits disconnected(), or in abort(), which is silent. currentState decides what
 * may be sent or read, and closeSent decides how the socket is let go. Slots may close, reopen or
 * delete the client during a signal, so code that runs on after one has to check again.
 */
#include "websocket_client.h"

#include "utils/alive.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtEndian>
#include <array>

using namespace WebSocketCodec;

WebSocketClient::WebSocketClient(QObject *parent) : QObject(parent) {}

WebSocketClient::~WebSocketClient() {
    abort();
}

void WebSocketClient::open(const QUrl &address, const QList<QPair<QByteArray, QByteArray>> &headers,
                           const QByteArrayList &subprotocols) {
    // A client can be opened again at any time. The earlier connection goes without
    // disconnected(), so a signal that arrives later belongs to the new one.
    abort();
    url = address;
    error.clear();
    protocol.clear();
    handshake.clear();
    closeSent = false;
    // A failed reader stays failed and may hold half a message, so each connection gets a new one.
    // This is also where a limit set by setMaxIncomingMessage() takes effect.
    reader = Reader(maxMessage);
    offered = subprotocols;
    std::array<quint32, 8> seed;
    QRandomGenerator::system()->fillRange(seed.data(), seed.size());
    std::seed_seq sequence(seed.begin(), seed.end());
    random.seed(sequence);
    QByteArray nonce(16, Qt::Uninitialized);
    // Four 32-bit values fill the 16 bytes exactly; in base64 the key is 24 characters. It is kept
    // because the server's answer is checked against it.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(nonce.data()), 4);
    key = nonce.toBase64();

    const bool secure = url.scheme() == QLatin1String("wss");
    // Set before the checks below, because finish() does nothing in the unconnected state and a
    // bad URL would then give no disconnected(). For these early failures the signal is emitted
    // inside open() itself, before a socket exists.
    currentState = State::connecting;
    if (!secure && url.scheme() != QLatin1String("ws"))
        return finish(QStringLiteral("Unsupported URL scheme: %1").arg(url.scheme()));
    if (url.host().isEmpty())
        return finish(QStringLiteral("The URL has no host"));
    const int port = url.port(secure ? 443 : 80);

    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // QUrl gives an IPv6 host without brackets, and its colons would run into the port: "::1" with
    // port 8080 becomes "[::1]:8080".
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(port);
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    request = "GET " + target + " HTTP/1.1\r\nHost: " + host +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
              "\r\nSec-WebSocket-Version: 13\r\n";
    if (!offered.isEmpty())
        request += "Sec-WebSocket-Protocol: " + offered.join(", ") + "\r\n";
    for (const auto &[name, value] : headers) {
        // A line break in a name or value would end the header early and start another one in the
        // request. A colon in the name would move the point where the value begins.
        if (name.isEmpty() || name.contains(':') || name.contains('\r') || name.contains('\n') ||
            value.contains('\r') || value.contains('\n') || value.contains('\0'))
            return finish(QStringLiteral("Header %1 cannot be sent").arg(QString::fromLatin1(name)));
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";

    QTcpSocket *transport = secure ? new QSslSocket(this) : new QTcpSocket(this);
    socket = transport;
    // Over TLS the request has to wait for encrypted(): connected() comes before the TLS
    // handshake, and the request may carry private headers.
    if (secure)
        connect(static_cast<QSslSocket *>(transport), &QSslSocket::encrypted, this,
                &WebSocketClient::onTransportUp);
    else
        connect(transport, &QTcpSocket::connected, this, &WebSocketClient::onTransportUp);
    connect(transport, &QTcpSocket::readyRead, this, &WebSocketClient::onReadyRead);
    // Bytes of the handshake request are passed on while still connecting, so they are not
    // reported to callers who pace their own frames by this signal.
    connect(transport, &QTcpSocket::bytesWritten, this, [this] {
        if (currentState == State::open)
            emit bytesWritten();
    });
    // After a close frame, error already holds the text with the server's code, and it is kept
    // here as the reason.
    connect(transport, &QTcpSocket::disconnected, this,
            [this] { finish(error.isEmpty() ? QStringLiteral("The connection was closed") : error); });
    connect(transport, &QTcpSocket::errorOccurred, this,
            [this, transport, secure](QAbstractSocket::SocketError code) {
                // Taken, but no TLS came of it: something else than a TLS server is listening there.
                const auto *tls = secure ? static_cast<QSslSocket *>(transport) : nullptr;
                // A remote close counts as a failed TLS handshake while connecting and not yet
                // encrypted. Once encryption stands, the socket's own text is reported without the
                // prefix.
                const bool handshakeFailed =
                    tls && !tls->isEncrypted() &&
                    (code == QAbstractSocket::SslHandshakeFailedError ||
                     code == QAbstractSocket::SslInternalError ||
                     (code == QAbstractSocket::RemoteHostClosedError && currentState == State::connecting));
                finish(handshakeFailed ? notSecureError + QStringLiteral(": ") + transport->errorString()
                                       : transport->errorString());
            });
    // The list replaces the default authorities rather than adding to them. It has to be in place
    // before connectToHostEncrypted() starts the TLS handshake.
    if (secure && !caCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(caCertificates);
        static_cast<QSslSocket *>(transport)->setSslConfiguration(tls);
    }
    if (secure)
        static_cast<QSslSocket *>(transport)->connectToHostEncrypted(url.host(), quint16(port));
    else
        transport->connectToHost(url.host(), quint16(port));
}

void WebSocketClient::onTransportUp() {
    // The exchange empties request, so its headers are not kept for the life of the connection.
    if (socket && currentState == State::connecting)
        socket->write(std::exchange(request, QByteArray()));
}

qint64 WebSocketClient::bytesToWrite() const {
    return socket ? socket->bytesToWrite() : 0;
}

void WebSocketClient::onReadyRead() {
    if (!socket)
        return;
    if (currentState == State::connecting) {
        // The answer may arrive in pieces. They are gathered and read again from the start each
        // time, until the blank line that ends the head is there.
        handshake += socket->readAll();
        const HandshakeAnswer answer = readHandshakeAnswer(handshake, key, offered);
        if (answer.state == HandshakeAnswer::State::incomplete)
            return;
        if (answer.state == HandshakeAnswer::State::refused)
            return finish(answer.error);
        protocol = answer.protocol;
        // The server may send its first frames right behind the answer. They arrive in the same
        // read, and no further readyRead() is certain to come for them, so they go to the reader
        // now.
        reader.append(QByteArrayView(handshake).sliced(answer.consumed));
        handshake.clear();
        currentState = State::open;
        const Alive self(this);
        emit connected();
        // A slot on connected() may have deleted the client, closed it or opened it anew. The
        // members are touched again just if it still exists and is open.
        if (!self || currentState != State::open)
            return;
        readFrames();
        return;
    }
    if (currentState != State::open && currentState != State::closing) {
        socket->readAll();
        return;
    }
    reader.append(socket->readAll());
    readFrames();
}

void WebSocketClient::readFrames() {
    const Alive self(this);
    // Reading goes on while closing, since the server's close frame is still to come. Text and
    // binary messages that arrive before it are taken from the reader and dropped.
    while (currentState == State::open || currentState == State::closing) {
        std::optional<Message> message = reader.next();
        if (!message)
            break;
        switch (message->opcode) {
        case Opcode::text:
            if (currentState == State::open)
                emit textMessageReceived(message->payload);
            break;
        case Opcode::binary:
            if (currentState == State::open)
                emit binaryMessageReceived(message->payload);
            break;
        case Opcode::ping:
            if (currentState == State::open)
                sendControl(Opcode::pong, message->payload);
            break;
        case Opcode::pong:
            emit pong();
            break;
        case Opcode::close: {
            // The code is the first two bytes, high byte first: 03 E8 gives 1000. An empty payload
            // is allowed and gives 0; the reader has already refused a payload of one byte.
            const quint16 code =
                message->payload.size() >= 2 ? qFromBigEndian<quint16>(message->payload.constData()) : 0;
            error = QStringLiteral("The server closed the connection (%1)").arg(code);
            if (!closeSent) {
                // Echo the code, as the closing handshake asks.
                sendControl(WebSocketCodec::close,
                            message->payload.first(std::min<qsizetype>(2, message->payload.size())));
            }
            currentState = State::closing;
            // The server closes the TCP connection next; disconnected() follows from that.
            if (socket)
                socket->disconnectFromHost();
            // With nothing left to write, disconnectFromHost() can emit disconnected() at once,
            // and finish() and its slots have then already run. No member may be used after it.
            return;
        }
        default:
            break;
        }
        // A slot may have deleted the client, and the loop condition would read its state.
        if (!self)
            return;
    }
    // An empty result from next() means either that more bytes are needed or that the stream broke
    // a rule. This tells the two apart.
    if (reader.failed())
        failConnection(reader.closeCode(), reader.errorString());
}

void WebSocketClient::sendControl(Opcode opcode, QByteArrayView payload) {
    if (!socket)
        return;
    if (opcode == WebSocketCodec::close)
        closeSent = true;
    // A longer payload is cut to 125 bytes, the most a control frame may carry. Each frame gets a
    // new mask key.
    socket->write(
        encode(opcode, payload.first(std::min(payload.size(), maxControlPayload)), random.generate()));
}

void WebSocketClient::sendText(QByteArrayView utf8) {
    if (currentState == State::open && socket)
        socket->write(encode(text, utf8, random.generate()));
}

void WebSocketClient::sendBinary(QByteArrayView data) {
    if (currentState == State::open && socket)
        socket->write(encode(binary, data, random.generate()));
}

// The payload has to start exactly headerSize(payloadLength) bytes into the frame: for 1000 bytes
// that is 8. Seal a frame once, as masking it again with another key would garble the payload.
void WebSocketClient::sealBinaryFrame(char *frame, qint64 payloadLength) {
    const quint32 maskKey = random.generate();
    writeHeader(frame, binary, payloadLength, maskKey);
    mask(frame + headerSize(payloadLength), payloadLength, maskKey);
}

void WebSocketClient::sendFrames(QByteArray frames) {
    if (currentState == State::open && socket && !frames.isEmpty())
        socket->write(frames);
}

void WebSocketClient::ping(QByteArrayView payload) {
    if (currentState == State::open)
        sendControl(WebSocketCodec::ping, payload);
}

// An open connection stays in closing until the server answers or the socket ends. While
// connecting there is no WebSocket to close yet, so finish() runs and disconnected() is emitted
// inside this call. In the other states nothing happens.
void WebSocketClient::close(quint16 code) {
    if (currentState == State::open && socket) {
        char payload[2];
        qToBigEndian<quint16>(code, payload);
        sendControl(WebSocketCodec::close, QByteArrayView(payload, 2));
        currentState = State::closing;
        return;
    }
    if (currentState == State::connecting)
        finish(QStringLiteral("Closed before the connection opened"));
}

void WebSocketClient::failConnection(quint16 code, const QString &why) {
    // While closing, a close frame has already gone out, so no second one is sent.
    if (socket && currentState == State::open) {
        char payload[2];
        qToBigEndian<quint16>(code, payload);
        sendControl(WebSocketCodec::close, QByteArrayView(payload, 2));
        socket->disconnectFromHost();
    }
    finish(why);
}

// The first reason given wins: later calls find the state unconnected and return, which keeps
// disconnected() to one per connection. The members are settled before the signal, so a slot may
// call open() or delete the client.
void WebSocketClient::finish(const QString &why) {
    if (currentState == State::unconnected)
        return;
    currentState = State::unconnected;
    error = why;
    if (QTcpSocket *transport = socket) {
        socket = nullptr;
        // Cut off first, so that ending the socket below cannot call back into this client.
        transport->disconnect(this);
        // A close frame still queued is let out; anything else is dropped.
        if (closeSent && transport->state() != QAbstractSocket::UnconnectedState)
            transport->disconnectFromHost();
        else
            transport->abort();
        // finish() often runs inside one of the socket's own signals, so the socket cannot be
        // deleted on the spot. One that is still sending its close frame deletes itself once
        // disconnected; as a child of the client it goes earlier if the client does.
        if (transport->state() == QAbstractSocket::UnconnectedState) {
            transport->deleteLater();
        } else {
            connect(transport, &QTcpSocket::disconnected, transport, &QObject::deleteLater);
        }
    }
    emit disconnected();
}

// Leaves error as it was and drops even a queued close frame, unlike finish().
void WebSocketClient::abort() {
    currentState = State::unconnected;
    if (QTcpSocket *transport = socket) {
        socket = nullptr;
        transport->disconnect(this);
        transport->abort();
        transport->deleteLater();
    }
}
