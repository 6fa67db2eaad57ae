/*
 * Tests the WebSocket codec on its own and then the client, which talks to a small scripted server
 * on loopback. The helpers frame and unframe bytes by hand, so the codec's encoder, masking and
 * reader are measured against a second implementation instead of against themselves. The codec
 * tests are tables of bytes and expected results and open no connection. In the connection tests
 * the server lives in the test's own thread, so it accepts and reads only while a test waits in
 * the event loop. Those tests set the server's answer first, attach signal spies, call open, and
 * then exchange frames through peer and nextFrame.
 */
#include "tunnel/websocket_client.h"
#include "tunnel/websocket_codec.h"
#include "wire_paths.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <memory>

using namespace WebSocketCodec;

namespace {

// The bytes run 3, 10, 17 and so on, and repeat only after 251 positions. That period shares no
// factor with 4 or 8, so a payload shifted by a few bytes or by a machine word does not compare
// equal by chance.
QByteArray pattern(qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 7 + 3) % 251);
    return out;
}

// A frame as a server writes it; lengthForm forces the 16- or 64-bit length form (126, 127).
QByteArray serverFrame(quint8 firstByte, const QByteArray &payload, int lengthForm = 0, bool masked = false) {
    QByteArray out;
    out.append(char(firstByte));
    const quint8 maskBit = masked ? 0x80 : 0;
    const qsizetype n = payload.size();
    // With lengthForm 0 the shortest form is picked: 125 bytes fit in the second byte, 126 take
    // the 16-bit form and 65536 the 64-bit one. Forcing a longer form than needed builds the
    // frames that the reader has to refuse.
    if (lengthForm == 127 || (lengthForm == 0 && n > 0xFFFF)) {
        out.append(char(maskBit | 127));
        char wide[8];
        qToBigEndian<quint64>(quint64(n), wide);
        out.append(wide, 8);
    } else if (lengthForm == 126 || (lengthForm == 0 && n > 125)) {
        out.append(char(maskBit | 126));
        char narrow[2];
        qToBigEndian<quint16>(quint16(n), narrow);
        out.append(narrow, 2);
    } else {
        out.append(char(maskBit | n));
    }
    // Only the mask bit and the room for a key matter to the tests that ask for this, since a
    // masked server frame must be refused whatever it carries. The payload is therefore appended
    // as it is.
    if (masked)
        out.append(QByteArray(4, '\0'));
    return out + payload;
}

// The code goes out in network byte order, so 1001 becomes the bytes 03 E9. Text giving a reason
// can be appended by the caller.
QByteArray closePayload(quint16 code) {
    char bytes[2];
    qToBigEndian<quint16>(code, bytes);
    return QByteArray(bytes, 2);
}

// What a server reads from one client frame: opcode, fin and the unmasked payload.
struct Unmasked {
    // Stays false until the whole frame has arrived. Before that fin, opcode and masked may
    // already be filled in, but headerSize and payload are not.
    bool complete = false;
    bool fin = false;
    bool masked = false;
    quint8 opcode = 0;
    // Counts the four key bytes as well, so it is 6, 8 or 14 depending on the length form, and
    // headerSize plus the payload size is the whole frame.
    qsizetype headerSize = 0;
    QByteArray payload;
};

// Decodes the frame at the front of the buffer and ignores whatever follows it. Four key bytes are
// expected whether or not the mask bit is set, so tests that care about the bit check masked
// separately.
Unmasked readClientFrame(const QByteArray &frame) {
    Unmasked out;
    if (frame.size() < 2)
        return out;
    const auto *b = reinterpret_cast<const uchar *>(frame.constData());
    out.fin = b[0] & 0x80;
    out.opcode = b[0] & 0x0F;
    out.masked = b[1] & 0x80;
    quint64 length = b[1] & 0x7F;
    // Offset of the masking key. It is 2 after the short form, 4 after the 16-bit form and 10
    // after the 64-bit form, so a 70000-byte payload starts at 14.
    qsizetype at = 2;
    if (length == 126) {
        length = qFromBigEndian<quint16>(b + 2);
        at = 4;
    } else if (length == 127) {
        length = qFromBigEndian<quint64>(b + 2);
        at = 10;
    }
    // A partial frame is no error: the caller gets complete as false and tries again when more
    // bytes are in.
    if (frame.size() < at + 4 + qsizetype(length))
        return out;
    const QByteArray key = frame.mid(at, 4);
    out.headerSize = at + 4;
    out.payload = frame.mid(at + 4, qsizetype(length));
    // Byte by byte, as the protocol states it.
    for (qsizetype i = 0; i < out.payload.size(); ++i)
        out.payload[i] = char(out.payload[i] ^ key[i % 4]);
    out.complete = true;
    return out;
}

// Turns a message into opcode and hex, so a binary "ok" reads 2:6f6b. Lists of messages can then
// be compared as string lists, and a failed comparison prints readable text even for binary
// payloads.
QString describe(const Message &message) {
    return QStringLiteral("%1:%2").arg(int(message.opcode)).arg(QString::fromLatin1(message.payload.toHex()));
}

// A scripted server on loopback: answers the opening handshake as told and records what arrives.
class ScriptedServer : public QObject {
public:
    // Held through the base class, because it is a QSslServer when a certificate is given and a
    // plain QTcpServer otherwise.
    std::unique_ptr<QTcpServer> listener;
    // The socket belongs to the listener, so this only watches it and turns null when it is
    // deleted. It is also null until a connection has been accepted, which is how a test can tell
    // that the client never connected.
    QPointer<QTcpSocket> peer;
    // Bytes not yet consumed. Once the request head has been cut off, the front of this buffer is
    // the start of the next client frame.
    QByteArray received;
    // Empty until the full request has been read. It doubles as the flag that the answer has been
    // sent, so the handshake is answered once.
    QByteArray requestHead;
    // Must be set before the client's request arrives, since calling an empty std::function
    // throws.
    std::function<QByteArray(const QByteArray &key)> answer;

    ScriptedServer() : ScriptedServer(nullptr, nullptr) {}
    // With a certificate and key, the server speaks TLS first.
    ScriptedServer(const QSslCertificate *certificate, const QSslKey *key) {
        if (certificate) {
            auto *tls = new QSslServer;
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(*certificate);
            configuration.setPrivateKey(*key);
            // The server asks the client for no certificate; the check under test is the client's
            // check of the server.
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            tls->setSslConfiguration(configuration);
            listener.reset(tls);
            secure = true;
        } else {
            listener = std::make_unique<QTcpServer>();
        }
        // Port 0 lets the system pick a free port, so parallel runs do not collide. port() reports
        // the one chosen.
        listener->listen(QHostAddress::LocalHost, 0);
        // For a TLS listener this signal comes once the encrypted handshake is done, so peer is
        // ready for plain reads and writes in both modes.
        connect(listener.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
            peer = listener->nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, this, [this] {
                received += peer->readAll();
                // After the handshake the bytes are only collected; nextFrame takes them apart.
                if (!requestHead.isEmpty())
                    return;
                const qsizetype end = received.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // The head includes its closing blank line. Anything behind it stays in received,
                // because it already belongs to the first frame.
                requestHead = received.left(end + 4);
                received.remove(0, end + 4);
                QByteArray key;
                // Splitting at the newline leaves a carriage return on each line, which trimmed()
                // removes along with the space after the colon. The header name with its colon is
                // 18 characters long, hence mid(18).
                for (const QByteArray &line : requestHead.split('\n'))
                    if (line.toLower().startsWith("sec-websocket-key:"))
                        key = line.mid(18).trimmed();
                peer->write(answer(key));
            });
        });
    }

    // This initializer runs before the constructor body, so the true set there for TLS is kept.
    bool secure = false;
    quint16 port() const { return listener->serverPort(); }
    // The host is the literal address, and the certificate made in the TLS test names that same
    // address.
    QUrl url() const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(secure ? "wss" : "ws")
                        .arg(port())
                        .arg(QString::fromLatin1(testWire::tunnelTarget("abc"))));
    }

    // Builds the answer that accepts the given key. An empty protocol leaves the subprotocol
    // header out, as a server does when it picks none of those offered.
    static QByteArray accepting(const QByteArray &key,
                                const QByteArray &protocol = testWire::tunnelProtocol()) {
        QByteArray head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
                          acceptFor(key) + "\r\n";
        if (!protocol.isEmpty())
            head += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
        return head + "\r\n";
    }

    // The next complete client frame, waiting for it.
    Unmasked nextFrame() {
        // Waiting runs the event loop, which lets the client write and the server read. If the
        // wait times out, the frame comes back with complete false and received is left untouched,
        // so the caller's next comparison fails.
        Unmasked frame;
        (void)QTest::qWaitFor([&] {
            frame = readClientFrame(received);
            return frame.complete;
        });
        // Exactly one frame is removed, so frames that arrived together are returned one by one in
        // order.
        if (frame.complete)
            received.remove(0, frame.headerSize + frame.payload.size());
        return frame;
    }
};

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name, which then runs once per row and reads it with QFETCH.
class WebSocketClientTest : public QObject {
    Q_OBJECT

private slots:
    // Masking must hold at every alignment of the word-wide loop and at each length form's edge.
    void clientFramesAreMaskedAndSized_data() {
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<qsizetype>("headerSize");
        // Lengths 0 to 17 give each remainder modulo 4 and 8, with an empty payload at one end and
        // one byte past two 8-byte words at the other. The header is two bytes plus the four-byte
        // key.
        for (qsizetype n = 0; n <= 17; ++n)
            QTest::addRow("%lld bytes", qlonglong(n)) << n << qsizetype(6);
        QTest::addRow("125 bytes") << qsizetype(125) << qsizetype(6);
        // The first length that no longer fits in the second byte: two length bytes are added and
        // the header grows from 6 to 8. At 65536 the eight-byte length makes it 14.
        QTest::addRow("126 bytes") << qsizetype(126) << qsizetype(8);
        QTest::addRow("65535 bytes") << qsizetype(65535) << qsizetype(8);
        QTest::addRow("65536 bytes") << qsizetype(65536) << qsizetype(14);
        // Nine bytes past 65536, so the largest length form is also tried with an odd tail.
        QTest::addRow("65545 bytes") << qsizetype(65545) << qsizetype(14);
    }
    void clientFramesAreMaskedAndSized() {
        QFETCH(qsizetype, length);
        QFETCH(qsizetype, headerSize);
        const QByteArray payload = pattern(length);
        for (quint32 key : {0x00000000u, 0x01020304u, 0xA5C3F00Fu}) {
            const QByteArray frame = encode(binary, payload, key);
            QCOMPARE(frame.size(), headerSize + length);
            QCOMPARE(WebSocketCodec::headerSize(length), headerSize);
            const Unmasked read = readClientFrame(frame);
            QVERIFY(read.complete);
            QVERIFY(read.fin);
            QVERIFY(read.masked);
            QCOMPARE(read.opcode, quint8(binary));
            QCOMPARE(read.payload, payload);
            // No byte of this key is zero, so masking changes each payload byte it touches. An
            // empty payload would compare equal and has to be left out.
            if (key == 0xA5C3F00Fu && length >= 4)
                QVERIFY(frame.mid(headerSize) != payload);
        }
        // Masking a stretch that begins inside the key lines up as if masked from the start.
        for (qsizetype offset = 0; offset < 4 && offset <= length; ++offset) {
            QByteArray whole = payload;
            mask(whole.data(), whole.size(), 0x11223344u);
            QByteArray tail = payload.mid(offset);
            // The last argument says how far into the key the stretch begins. With offset 1 the
            // first byte here is payload[1], which must take the key's second byte, as it did in
            // the whole payload.
            mask(tail.data(), tail.size(), 0x11223344u, offset);
            QCOMPARE(tail, whole.mid(offset));
        }
    }

    void readerTakesWhatAServerMaySend_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<qint64>("maxMessage");
        QTest::addColumn<QStringList>("expected");
        // Zero means that the reader finds no fault; otherwise this is the code it wants the
        // connection closed with.
        QTest::addColumn<int>("closeCode");
        const auto msg = [](Opcode op, const QByteArray &payload) { return describe(Message{op, payload}); };
        const qint64 big = 1 << 20;
        // In a frame's first byte, 0x80 marks the final fragment, 0x70 covers the reserved bits
        // and the low four bits are the opcode. So 0x81 is a whole text message, 0x02 opens a
        // fragmented binary one, 0x00 continues it and 0x80 ends it.
        QTest::newRow("text") << serverFrame(0x81, "{\"t\":\"req\"}") << big
                              << QStringList{msg(text, "{\"t\":\"req\"}")} << 0;
        QTest::newRow("empty binary") << serverFrame(0x82, {}) << big << QStringList{msg(binary, {})} << 0;
        QTest::newRow("16-bit length")
            << serverFrame(0x82, pattern(126)) << big << QStringList{msg(binary, pattern(126))} << 0;
        QTest::newRow("64-bit length")
            << serverFrame(0x82, pattern(65536)) << big << QStringList{msg(binary, pattern(65536))} << 0;
        // Control frames are delivered as they come, ahead of the message they interrupt, and must
        // not disturb its collected fragments. Hence ping and pong first, then the joined
        // "abcdef".
        QTest::newRow("fragments with control frames between")
            << serverFrame(0x02, "ab") + serverFrame(0x89, "p") + serverFrame(0x00, "cd") +
                   serverFrame(0x8A, "q") + serverFrame(0x80, "ef")
            << big << QStringList{msg(ping, "p"), msg(pong, "q"), msg(binary, "abcdef")} << 0;
        // Finishing a fragmented message has to clear its state, or "c" would be refused as a new
        // message inside an open one.
        QTest::newRow("messages after a fragmented one")
            << serverFrame(0x01, "a") + serverFrame(0x80, "b") + serverFrame(0x81, "c") << big
            << QStringList{msg(text, "ab"), msg(text, "c")} << 0;
        // A close from the server is handed on as a message. The reader's own close code stays 0,
        // since that is kept for faults it finds.
        QTest::newRow("close with code") << serverFrame(0x88, closePayload(1001)) << big
                                         << QStringList{msg(Opcode::close, closePayload(1001))} << 0;
        // The limit is inclusive: 1000 bytes pass and 1001 are refused.
        QTest::newRow("message at the size limit") << serverFrame(0x82, pattern(1000)) << qint64(1000)
                                                   << QStringList{msg(binary, pattern(1000))} << 0;
        QTest::newRow("message over the size limit")
            << serverFrame(0x82, pattern(1001)) << qint64(1000) << QStringList{} << int(messageTooBig);
        // Each fragment is under the limit and only the sum, 600 + 401 = 1001, exceeds it, so the
        // size has to be tracked across fragments.
        QTest::newRow("fragments over the size limit")
            << serverFrame(0x02, pattern(600)) + serverFrame(0x80, pattern(401)) << qint64(1000)
            << QStringList{} << int(messageTooBig);
        // Declares the largest signed 64-bit length and sends no payload. The refusal has to come
        // from the header alone, and the size arithmetic must not overflow on the way.
        QTest::newRow("huge declared length")
            << QByteArray::fromHex("827f7fffffffffffffff") << big << QStringList{} << int(messageTooBig);
        // The protocol requires the top bit of a 64-bit length to be zero, so this counts as a
        // malformed frame and not as a large message.
        QTest::newRow("length with its top bit set")
            << QByteArray::fromHex("827f8000000000000000") << big << QStringList{} << int(protocolError);
        QTest::newRow("continuation first")
            << serverFrame(0x80, "x") << big << QStringList{} << int(protocolError);
        QTest::newRow("new message inside a fragmented one")
            << serverFrame(0x01, "a") + serverFrame(0x81, "b") << big << QStringList{} << int(protocolError);
        QTest::newRow("fragmented ping")
            << serverFrame(0x09, "p") << big << QStringList{} << int(protocolError);
        // Control frames may carry at most 125 bytes, so 126 is the first length to fail.
        QTest::newRow("long ping") << serverFrame(0x89, pattern(126)) << big << QStringList{}
                                   << int(protocolError);
        QTest::newRow("masked server frame")
            << serverFrame(0x81, "x", 0, true) << big << QStringList{} << int(protocolError);
        // 0xC1 is the byte of a whole text frame, 0x81, with the reserved bit 0x40 added. That bit
        // has a meaning only if an extension was agreed.
        QTest::newRow("reserved bit") << serverFrame(0xC1, "x") << big << QStringList{} << int(protocolError);
        QTest::newRow("unknown opcode")
            << serverFrame(0x83, "x") << big << QStringList{} << int(protocolError);
        // Lengths must use the shortest form that holds them. One byte in the 16-bit form and, in
        // the next row, 200 bytes in the 64-bit form both break that.
        QTest::newRow("long form for a short length")
            << serverFrame(0x82, "x", 126) << big << QStringList{} << int(protocolError);
        QTest::newRow("64-bit form for a 16-bit length")
            << serverFrame(0x82, pattern(200), 127) << big << QStringList{} << int(protocolError);
        // C3 opens a two-byte sequence, but 28 is not a continuation byte.
        QTest::newRow("text that is not UTF-8")
            << serverFrame(0x81, "\xC3\x28") << big << QStringList{} << int(invalidPayload);
        // A close payload is either empty or starts with a two-byte code, so a single byte cannot
        // be valid.
        QTest::newRow("close with one byte")
            << serverFrame(0x88, "x") << big << QStringList{} << int(protocolError);
        // Messages completed before the fault must still reach the caller, even when both frames
        // arrive in one read.
        QTest::newRow("good frame, then a bad one") << serverFrame(0x82, "ok") + serverFrame(0xC2, "x") << big
                                                    << QStringList{msg(binary, "ok")} << int(protocolError);
    }
    void readerTakesWhatAServerMaySend() {
        QFETCH(QByteArray, stream);
        QFETCH(qint64, maxMessage);
        QFETCH(QStringList, expected);
        QFETCH(int, closeCode);
        // Whole, and a byte at a time: where reads split the stream must not matter.
        for (bool bytewise : {false, true}) {
            // Each pass gets a fresh reader, so a fault found in the first cannot carry over into
            // the second.
            Reader reader(maxMessage);
            QStringList got;
            // One append may complete several messages or none, so next() is called until it
            // returns nothing.
            const auto drain = [&] {
                while (auto message = reader.next())
                    got.append(describe(*message));
            };
            if (bytewise) {
                for (char c : stream) {
                    // The view points at the loop variable and is valid for this step only.
                    // Draining after each byte tries the reader at each possible split point.
                    reader.append(QByteArrayView(&c, 1));
                    drain();
                }
            } else {
                reader.append(stream);
                drain();
            }
            QCOMPARE(got, expected);
            QCOMPARE(int(reader.closeCode()), closeCode);
            QCOMPARE(reader.failed(), closeCode != 0);
        }
    }

    void handshakeAnswerIsChecked_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("state");
        QTest::addColumn<QByteArray>("protocol");
        QTest::addColumn<QString>("error");
        const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
        // The accept value is written out instead of computed with acceptFor, so the check is held
        // to a known key and answer pair.
        const QByteArray good = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
        const int accepted = int(HandshakeAnswer::State::accepted);
        const int refused = int(HandshakeAnswer::State::refused);
        // Ends without the blank line, so that rows can add headers; each row closes the head
        // itself with one more line break.
        const QByteArray head =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
        QTest::newRow("accepted, no subprotocol") << head + good + "\r\n"
                                                  << accepted << QByteArray() << QString();
        QTest::newRow("accepted with the subprotocol")
            << head + good + "Sec-WebSocket-Protocol: " + testWire::tunnelProtocol() + "\r\n\r\n"
            << accepted << testWire::tunnelProtocol() << QString();
        // Header names and the upgrade tokens are compared without regard to case, Connection may
        // list several values, and the reason phrase after 101 does not matter.
        QTest::newRow("header names in any case, connection as a list")
            << QByteArray("HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
                          "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
            << accepted << QByteArray() << QString();
        // All needed headers are there but the blank line is not, so no verdict may be given yet.
        QTest::newRow("incomplete") << head + good << int(HandshakeAnswer::State::incomplete) << QByteArray()
                                    << QString();
        QTest::newRow("401 names its status")
            << QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n") << refused << QByteArray()
            << QStringLiteral("status code: 401");
        QTest::newRow("wrong accept") << head + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"
                                      << refused << QByteArray() << QStringLiteral("Accept");
        // Both values are correct, yet a repeated accept header is still refused.
        QTest::newRow("two accepts") << head + good + good + "\r\n"
                                     << refused << QByteArray() << QStringLiteral("Accept");
        QTest::newRow("no accept") << head + "\r\n" << refused << QByteArray() << QStringLiteral("Accept");
        QTest::newRow("no upgrade header")
            << QByteArray("HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n") + good + "\r\n"
            << refused << QByteArray() << QStringLiteral("upgrade");
        QTest::newRow("connection without upgrade")
            << QByteArray("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n") + good +
                   "\r\n"
            << refused << QByteArray() << QStringLiteral("upgrade");
        // A server may only choose from what the client offered; here "chat" was not on the list.
        // The next row applies the same rule to extensions.
        QTest::newRow("subprotocol not offered") << head + good + "Sec-WebSocket-Protocol: chat\r\n\r\n"
                                                 << refused << QByteArray() << QStringLiteral("subprotocol");
        QTest::newRow("extension not offered")
            << head + good + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n"
            << refused << QByteArray() << QStringLiteral("extension");
        QTest::newRow("not HTTP/1.1")
            << QByteArray("HTTP/1.0 101 OK\r\n\r\n") << refused << QByteArray() << QStringLiteral("HTTP/1.1");
        QTest::newRow("malformed header line") << head + good + "nonsense\r\n\r\n"
                                               << refused << QByteArray() << QStringLiteral("malformed");
        // The blank line never comes. Without a cap this would stay incomplete while the buffer
        // kept growing, so passing maxHandshakeAnswer turns waiting into refusal.
        QTest::newRow("endless head")
            << QByteArray("HTTP/1.1 101 OK\r\nX: ") + QByteArray(maxHandshakeAnswer, 'a') << refused
            << QByteArray() << QStringLiteral("too long");
    }
    void handshakeAnswerIsChecked() {
        QFETCH(QByteArray, answer);
        QFETCH(int, state);
        QFETCH(QByteArray, protocol);
        QFETCH(QString, error);
        // The key and answer from the protocol's own example.
        const HandshakeAnswer read = readHandshakeAnswer(
            answer + "\x81\x00", "dGhlIHNhbXBsZSBub25jZQ==", {testWire::tunnelProtocol()});
        QCOMPARE(int(read.state), state);
        QCOMPARE(read.protocol, protocol);
        // The table holds only a telling part of the error text, matched in any case, so the
        // wording around it may change.
        if (error.isEmpty())
            QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
        else
            QVERIFY2(read.error.contains(error, Qt::CaseInsensitive), qPrintable(read.error));
        // The input goes on past the head with the start of a frame. consumed must stop at the
        // head's end, or the first frame would lose its beginning.
        if (read.state == HandshakeAnswer::State::accepted)
            QCOMPARE(read.consumed, answer.size());
    }

    // One connection through its life: handshake, messages both ways, ping answered, close answered.
    void talksToAServer() {
        ScriptedServer server;
        server.answer = [](const QByteArray &key) {
            // The first frames ride in the same packet as the handshake answer.
            return ScriptedServer::accepting(key) + serverFrame(0x81, "hello") + serverFrame(0x89, "ping!");
        };
        WebSocketClient client;
        // The spies are attached before open so that no early signal is missed.
        QSignalSpy connected(&client, &WebSocketClient::connected);
        QSignalSpy texts(&client, &WebSocketClient::textMessageReceived);
        QSignalSpy binaries(&client, &WebSocketClient::binaryMessageReceived);
        QSignalSpy pongs(&client, &WebSocketClient::pong);
        QSignalSpy disconnected(&client, &WebSocketClient::disconnected);
        client.open(server.url(), {{testWire::hostKeyHeader(), "kkk"}, {testWire::secretHeader(), "sss"}},
                    {testWire::tunnelProtocol()});
        QVERIFY(connected.wait());
        QCOMPARE(client.subprotocol(), testWire::tunnelProtocol());
        const QByteArray head = server.requestHead;
        QVERIFY(head.startsWith(testWire::requestLine("GET", testWire::tunnelTarget("abc"))));
        // Each header is searched with line breaks on both sides, so it has to be a complete line
        // and not part of a longer one.
        for (const QByteArray &line :
             {QByteArray("Upgrade: websocket"), QByteArray("Connection: Upgrade"),
              QByteArray("Sec-WebSocket-Version: 13"),
              "Sec-WebSocket-Protocol: " + testWire::tunnelProtocol(), testWire::hostKeyHeader() + ": kkk",
              testWire::secretHeader() + ": sss",
              QByteArray("Host: 127.0.0.1:") + QByteArray::number(server.port())})
            QVERIFY2(head.contains("\r\n" + line + "\r\n"), line.constData());

        // The text came along with the handshake answer, so the client has to pass the bytes left
        // over from the handshake to its frame reader. It may be reported slightly after
        // connected, hence the retry.
        QTRY_COMPARE(texts.size(), 1);
        QCOMPARE(texts.at(0).at(0).toByteArray(), QByteArray("hello"));
        Unmasked frame = server.nextFrame();
        QVERIFY(frame.masked);
        // A ping is answered without any call from the test, and the answer repeats its payload.
        QCOMPARE(frame.opcode, quint8(pong));
        QCOMPARE(frame.payload, QByteArray("ping!"));

        client.sendText("{\"t\":\"head\"}");
        frame = server.nextFrame();
        QVERIFY(frame.masked && frame.fin);
        QCOMPARE(frame.opcode, quint8(text));
        QCOMPARE(frame.payload, QByteArray("{\"t\":\"head\"}"));

        // Frames sealed in place go out back to back as one write.
        const QByteArray data = pattern(70000);
        const QByteArray small = pattern(5);
        const qsizetype first = WebSocketClient::headerSize(data.size());
        const qsizetype second = WebSocketClient::headerSize(small.size());
        // Room for each header is left in front of its payload, 14 bytes for 70000 and 6 for 5.
        // The filler is overwritten when the frame is sealed.
        QByteArray frames = QByteArray(first, 'x') + data + QByteArray(second, 'x') + small;
        // The pointer is to the reserved header space, while the size counts the payload alone.
        // The second frame therefore starts at 14 + 70000 = 70014.
        client.sealBinaryFrame(frames.data(), data.size());
        client.sealBinaryFrame(frames.data() + first + data.size(), small.size());
        // Both frames must be sealed by now, because the buffer is sent as finished frames.
        client.sendFrames(frames);
        for (const QByteArray &expected : {data, small}) {
            frame = server.nextFrame();
            QVERIFY(frame.masked && frame.fin);
            QCOMPARE(frame.opcode, quint8(binary));
            QCOMPARE(frame.payload, expected);
        }

        client.ping("are you there");
        frame = server.nextFrame();
        QCOMPARE(frame.opcode, quint8(ping));
        // Echoes the ping's payload as a pong and adds a 300-byte message in the same write, which
        // uses the 16-bit length form.
        server.peer->write(serverFrame(0x8A, frame.payload) + serverFrame(0x82, pattern(300)));
        QTRY_COMPARE(pongs.size(), 1);
        QTRY_COMPARE(binaries.size(), 1);
        QCOMPARE(binaries.at(0).at(0).toByteArray(), pattern(300));

        // The server closes: the client answers with the same code and the connection ends.
        server.peer->write(serverFrame(0x88, closePayload(1001) + "bye"));
        frame = server.nextFrame();
        QCOMPARE(frame.opcode, quint8(Opcode::close));
        // The answer carries only the code; the reason text "bye" is not sent back.
        QCOMPARE(frame.payload, closePayload(1001));
        // The scripted server does not hang up here, so it is the client that ends the connection
        // after answering.
        QTRY_COMPARE(disconnected.size(), 1);
        QCOMPARE(client.state(), WebSocketClient::State::unconnected);
        // Gives a second disconnected signal time to show up, since it must be sent once per
        // connection.
        QTest::qWait(50);
        QCOMPARE(disconnected.size(), 1);
    }

    void clientCloseWaitsForTheServer() {
        ScriptedServer server;
        // The client offers a subprotocol and this server names none. The connection still opens,
        // with an empty subprotocol.
        server.answer = [](const QByteArray &key) { return ScriptedServer::accepting(key, {}); };
        WebSocketClient client;
        QSignalSpy connected(&client, &WebSocketClient::connected);
        QSignalSpy disconnected(&client, &WebSocketClient::disconnected);
        client.open(server.url(), {}, {testWire::tunnelProtocol()});
        QVERIFY(connected.wait());
        QVERIFY(client.subprotocol().isEmpty());
        client.close();
        // The state changes within close() itself, before the event loop has run.
        QCOMPARE(client.state(), WebSocketClient::State::closing);
        const Unmasked frame = server.nextFrame();
        QCOMPARE(frame.opcode, quint8(Opcode::close));
        QCOMPARE(frame.payload, closePayload(normalClosure));
        // The server has read the close but not answered. The client must keep waiting during this
        // pause and not report the end.
        QTest::qWait(50);
        QCOMPARE(disconnected.size(), 0);
        server.peer->write(serverFrame(0x88, closePayload(normalClosure)));
        server.peer->disconnectFromHost();
        QTRY_COMPARE(disconnected.size(), 1);
    }

    // A server that breaks the protocol gets a close frame naming why, and the connection ends.
    void protocolFaultsCloseTheConnection_data() {
        QTest::addColumn<QByteArray>("frames");
        QTest::addColumn<int>("code");
        QTest::newRow("oversize message") << serverFrame(0x82, pattern(2000)) << int(messageTooBig);
        QTest::newRow("masked frame") << serverFrame(0x82, "x", 0, true) << int(protocolError);
        QTest::newRow("bad UTF-8") << serverFrame(0x81, "\xFF") << int(invalidPayload);
    }
    void protocolFaultsCloseTheConnection() {
        QFETCH(QByteArray, frames);
        QFETCH(int, code);
        ScriptedServer server;
        server.answer = [](const QByteArray &key) { return ScriptedServer::accepting(key); };
        WebSocketClient client;
        // Set before open so that the limit already holds for the first frame; the 2000-byte row
        // is twice that size.
        client.setMaxIncomingMessage(1000);
        QSignalSpy connected(&client, &WebSocketClient::connected);
        QSignalSpy disconnected(&client, &WebSocketClient::disconnected);
        QSignalSpy messages(&client, &WebSocketClient::binaryMessageReceived);
        client.open(server.url(), {}, {testWire::tunnelProtocol()});
        QVERIFY(connected.wait());
        server.peer->write(frames);
        const Unmasked frame = server.nextFrame();
        QCOMPARE(frame.opcode, quint8(Opcode::close));
        QCOMPARE(frame.payload, closePayload(quint16(code)));
        QTRY_COMPARE(disconnected.size(), 1);
        // The oversize and masked rows are binary frames, so this shows that their payloads were
        // not delivered before the close.
        QCOMPARE(messages.size(), 0);
    }

    void refusedHandshakeEndsTheAttempt_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("error");
        QTest::newRow("403") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                             << QStringLiteral("status code: 403");
        QTest::newRow("wrong accept")
            << QByteArray("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")
            << QStringLiteral("Accept");
        // The blank line makes this a complete head, so it is judged by its first line instead of
        // being waited on.
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << QStringLiteral("HTTP/1.1");
    }
    void refusedHandshakeEndsTheAttempt() {
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        ScriptedServer server;
        server.answer = [answer](const QByteArray &) { return answer; };
        WebSocketClient client;
        QSignalSpy connected(&client, &WebSocketClient::connected);
        QSignalSpy disconnected(&client, &WebSocketClient::disconnected);
        client.open(server.url(), {}, {});
        // A failed attempt also ends in disconnected, though connected was never sent, so a caller
        // can wait for that one signal.
        QVERIFY(disconnected.wait());
        QCOMPARE(connected.size(), 0);
        QVERIFY2(client.errorString().contains(error), qPrintable(client.errorString()));
        QCOMPARE(client.state(), WebSocketClient::State::unconnected);
    }

    // wss:// goes through the system's certificate checks: a certificate the system does not trust is
    // refused before anything is sent, and one it trusts carries the tunnel.
    void secureConnectionChecksTheCertificate() {
        QTemporaryDir dir;
        QProcess openssl;
        // Needs the openssl tool on the path. The certificate is self-signed, so it can later be
        // added as its own authority; -nodes leaves the key without a passphrase, and the
        // alternative name matches the address the client connects to.
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                       dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);
        QFile certFile(dir.filePath("cert.pem"));
        QFile keyFile(dir.filePath("key.pem"));
        QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
        const QSslCertificate certificate(&certFile, QSsl::Pem);
        const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
        QVERIFY(!certificate.isNull() && !key.isNull());

        {
            // Runs under the unchanged default configuration. The block ends this server and
            // client before the trust settings change.
            ScriptedServer server(&certificate, &key);
            server.answer = [](const QByteArray &k) { return ScriptedServer::accepting(k); };
            WebSocketClient client;
            QSignalSpy connected(&client, &WebSocketClient::connected);
            QSignalSpy disconnected(&client, &WebSocketClient::disconnected);
            client.open(server.url(), {}, {testWire::tunnelProtocol()});
            QVERIFY(disconnected.wait(20000));
            QCOMPARE(connected.size(), 0);
            // Looks from the server's side: the request, with whatever headers it would carry, did
            // not arrive.
            QVERIFY(server.requestHead.isEmpty());
        }

        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = before;
        trusting.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(trusting);
        // The default configuration is shared by the whole process, and a failed QVERIFY returns
        // from the test early. The guard restores it on that path too, after the server and client
        // declared below it are gone.
        const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(before); });
        ScriptedServer server(&certificate, &key);
        server.answer = [](const QByteArray &k) {
            return ScriptedServer::accepting(k) + serverFrame(0x81, "hi");
        };
        WebSocketClient client;
        QSignalSpy connected(&client, &WebSocketClient::connected);
        QSignalSpy texts(&client, &WebSocketClient::textMessageReceived);
        client.open(server.url(), {}, {testWire::tunnelProtocol()});
        QVERIFY(connected.wait(20000));
        QTRY_COMPARE(texts.size(), 1);
        QCOMPARE(texts.at(0).at(0).toByteArray(), QByteArray("hi"));
        client.sendText("back");
        const Unmasked frame = server.nextFrame();
        QCOMPARE(frame.payload, QByteArray("back"));
    }

    void headersThatWouldSplitTheRequestAreRefused() {
        ScriptedServer server;
        server.answer = [](const QByteArray &key) { return ScriptedServer::accepting(key); };
        WebSocketClient client;
        QSignalSpy disconnected(&client, &WebSocketClient::disconnected);
        // The value contains a line break, so written out as it is it would add a second Host line
        // to the request.
        client.open(server.url(), {{testWire::secretHeader(), "a\r\nHost: elsewhere"}}, {});
        // Checked straight after open with no waiting in between, so the refusal has to be
        // signalled inside the call.
        QCOMPARE(disconnected.size(), 1);
        QTest::qWait(50);
        // No connection was accepted during the wait, so the refusal came before any contact with
        // the server.
        QVERIFY(server.peer.isNull());
    }
};

// Supplies a main with an event loop but no GUI, which the sockets and waits need. The include
// after it brings in the meta-object code, since the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(WebSocketClientTest)
#include "test_websocket_client.moc"
