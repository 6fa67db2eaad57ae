/*
 * Drives a real RelayClient over loopback sockets, with both of its neighbours replaced. FakeRelay
 * takes the tunnel connection, sends requests down it and records what comes back; LocalHost is
 * the responder that the client hands those requests to. A test connects the client, sends a
 * message through the relay, waits until that request id has ended and then compares the recorded
 * messages with what LocalHost saw. TcpProxy, RefusingServer and MuteServer stand in for networks
 * and relays that misbehave. Waiting times are shortened through setSecondLength, and log lines
 * are collected in one shared list that is emptied before each test. The last tests skip the
 * sockets and compare readers and writers with shared vectors.
 */
#include "protocol/tunnel_wire.h"
#include "protocol_vectors.h"
#include "test_support.h"
#include "tunnel/relay_client.h"
#include "wire_paths.h"

#include "platform/served_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>
#include <algorithm>
#include <functional>
#include <memory>
#include <qcoro/qcorotimer.h>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using protocol::RouteId;

namespace {

const QString deviceId = QStringLiteral("cafe0001");
// Sixty-four equal letters can't turn up in a log line by chance, so a search for them tells
// reliably whether the key was logged.
const QString hostKey = QString(64, QLatin1Char('k'));

// A static inside a function exists from its first use on, so a message logged early finds the
// list ready.
QStringList &logLines() {
    static QStringList lines;
    return lines;
}
QtMessageHandler previousHandler = nullptr;
// Keeps a copy of the message and passes it on, so that the test run's normal output still
// appears.
void captureLog(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    logLines().append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// The byte at position p is p % 251, so pattern(offset, size) equals that stretch of one endless
// sequence. Because 251 does not divide a power of two, blocks of such sizes start with different
// values: the one at 32768 begins with 138, not 0. A lost, repeated or swapped block therefore
// shows in a comparison.
QByteArray pattern(qint64 offset, qint64 size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char((offset + i) % 251);
    return out;
}

// The relay's end of the tunnel, in process: records each connection's handshake and messages.
class FakeRelay : public QObject {
public:
    // Kept after the connection has closed, so a test can still read its handshake and messages.
    // The socket is a QPointer because it may be deleted earlier; it then reads as null.
    struct Connection {
        QPointer<QWebSocket> socket;
        QUrl url;
        QNetworkRequest request;
        QList<QJsonObject> messages;
    };

    QWebSocketServer server{QStringLiteral("relay"), QWebSocketServer::NonSecureMode};
    // Entries are added and never removed: the size counts the handshakes ever completed, while
    // openCount() counts the connections that are up now.
    std::vector<std::unique_ptr<Connection>> connections;
    bool dropAtOnce = false;

    // Binary data frames are recorded among the messages as {"t":"data","rid":N,"b64":…}.
    explicit FakeRelay(bool extended = false) {
        // Without this the server selects no subprotocol from the client's offer and the tunnel
        // stays in its plain form. It must be set before listening, as the choice is made during
        // the handshake.
        if (extended)
            server.setSupportedSubprotocols(
                {QString::fromStdString(std::string(protocol::tunnel::tunnelProtocol))});
        // Port 0 lets the system pick a free one, which url() reads back, so tests don't collide
        // over a fixed port.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *ws = server.nextPendingConnection()) {
                auto connection = std::make_unique<Connection>();
                connection->socket = ws;
                connection->url = ws->requestUrl();
                connection->request = ws->request();
                // The handlers below hold this pointer. It stays valid while the vector grows,
                // because the vector moves the unique_ptr and not the Connection it owns.
                Connection *raw = connection.get();
                connect(ws, &QWebSocket::textMessageReceived, this, [raw](const QString &text) {
                    raw->messages.append(QJsonDocument::fromJson(text.toUtf8()).object());
                });
                connect(ws, &QWebSocket::binaryMessageReceived, this, [raw](const QByteArray &frame) {
                    // A frame is one byte of kind, eight bytes of request id in big-endian order
                    // and then the data. Rid 6 arrives as the kind, seven zero bytes and a 6. A
                    // frame shorter than nine bytes is recorded without a rid.
                    QJsonObject m{{QStringLiteral("t"),
                                   QLatin1String(!frame.isEmpty() && frame[0] == testWire::dataFrameKind
                                                     ? "data"
                                                     : "unknown binary")}};
                    if (frame.size() >= 9)
                        m.insert("rid", qint64(qFromBigEndian<quint64>(frame.constData() + 1)));
                    m.insert("b64", QString::fromLatin1(frame.mid(9).toBase64()));
                    raw->messages.append(m);
                });
                connections.push_back(std::move(connection));
                // The handshake is complete by now, so the client sees a connection that succeeds
                // and then drops, which is a different case from one that is refused.
                if (dropAtOnce)
                    ws->close();
            }
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()); }
    int openCount() const {
        return int(std::count_if(connections.begin(), connections.end(), [](const auto &c) {
            return c->socket && c->socket->state() == QAbstractSocket::ConnectedState;
        }));
    }
    // Needs at least one connection. Tests wait for openCount() first, as the client may report
    // itself connected before the relay's side has handled the new socket.
    Connection &last() { return *connections.back(); }
    void send(const QJsonObject &message) {
        last().socket->sendTextMessage(
            QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    // The kind is the caller's choice, so that a test can also send kinds the client doesn't know.
    void sendFrame(char kind, qint64 rid, const QByteArray &data) {
        QByteArray frame(9, Qt::Uninitialized);
        frame[0] = kind;
        qToBigEndian<quint64>(quint64(rid), frame.data() + 1);
        last().socket->sendBinaryMessage(frame + data);
    }
    // Looks at the newest connection only. A message without a rid reads as 0 here, so the tests
    // number their requests from 1.
    QList<QJsonObject> messagesFor(qint64 rid) {
        QList<QJsonObject> out;
        for (const QJsonObject &m : last().messages)
            if (m.value(QLatin1String("rid")).toInteger() == rid)
                out.append(m);
        return out;
    }
    // True while the last message for this id closes the answer, with "end" or with "err". It does
    // not tell which, so tests go on to compare the kinds.
    bool ended(qint64 rid) {
        const auto list = messagesFor(rid);
        return !list.isEmpty() && (list.last().value(QLatin1String("t")) == QLatin1String("end") ||
                                   list.last().value(QLatin1String("t")) == QLatin1String("err"));
    }
};

// What this process has read through the system so far (Linux: /proc/self/io "rchar"), files and
// sockets alike; -1 where it can't be told.
qint64 bytesReadByProcess() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    // The line has the form "rchar: 12345"; what follows the sixth character is trimmed and
    // converted. The count covers the whole process, test code included, so it serves for coarse
    // comparisons only.
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

// Stands in for the host server's routes: records each request handed over and answers what the test's
// handler says, with a body or with a file of a patterned body; a held answer is given on release().
class LocalHost : public QObject {
public:
    // Taken from the request before it is answered. The optional headers keep "not sent" apart
    // from "sent empty", and a refusal of 0 means that the request was well formed.
    struct Seen {
        QByteArray method;
        QByteArray target;
        std::optional<QByteArray> authorization;
        std::optional<QByteArray> range;
        QByteArray body;
        int refusal = 0;
    };
    // Tests fill this by position, so the order of the fields matters: status, headers, body,
    // generated size, hold.
    struct Answer {
        int status = 200;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        qint64 generated = 0; // a file of a patterned body of this size is the answer
        bool hold = false;    // the answer waits for release()
    };

    QList<Seen> seen;
    // Left empty, the answer is a plain 200 without headers or body, which reaches the relay as a
    // head followed directly by an end.
    std::function<Answer(const Seen &)> handler;
    bool failing = false; // the routes throw
    QTemporaryDir dir;
    qint64 readAtAnswer = -1;

    // The returned function holds a pointer to this object, so the client has to be gone before
    // the LocalHost is.
    RelayClient::Responder responder() {
        return [this](HostRequest request) { return respond(std::move(request)); };
    }
    // Restarts the timer that held answers wait on, with no delay, so all of them go on at the
    // next turn of the event loop. Call it only while an answer is held, since respond() is what
    // makes the timer single-shot.
    void release() { releaser.start(0); }
    // What the process read since the last answer with a file was given.
    qint64 readSinceAnswer() const { return bytesReadByProcess() - readAtAnswer; }

private:
    QTimer releaser;

    // The request is taken by value because the coroutine may be suspended for long, and a
    // reference could outlive what it refers to. It is noted in seen before the wait, so a test
    // can tell that a held request has arrived.
    QCoro::Task<HostAnswer> respond(HostRequest request) {
        Seen asked{request.method, request.target, request.authorization,
                   request.range,  request.body,   request.refusal};
        seen.append(asked);
        const Answer answer = handler ? handler(asked) : Answer{};
        if (answer.hold) {
            // Until release() fires it; a wait on the timer ends at once unless it runs.
            releaser.setSingleShot(true);
            // A running timer is left alone: restarting it could replace the zero delay of a
            // release() with an hour and leave the released answers waiting.
            if (!releaser.isActive())
                releaser.start(std::chrono::hours(1));
            co_await qCoro(releaser).waitForTimeout();
        }
        // The exception leaves through the task that the client awaits, so the client has to turn
        // it into an error message for the relay.
        if (failing)
            throw std::runtime_error("host server failed");
        HostAnswer out;
        out.status = answer.status;
        out.headers = answer.headers;
        out.body = answer.body;
        if (answer.generated) {
            // Named after the number of requests seen when the answer is made, so a held answer
            // may come to a name already in use. In abortStopsTheAnswer the held request resumes
            // with three seen and finds answer3, written for the marker. It is reused then, with
            // the same content.
            const QString name = QStringLiteral("answer%1").arg(seen.size());
            QFile file(dir.filePath(name));
            if (!file.exists()) {
                file.open(QIODevice::WriteOnly);
                // Written in steps of 1 MiB, so a 64 MiB answer never sits in memory whole. The
                // last step takes what is left: a file of 204800 bytes is one step of that size.
                for (qint64 at = 0; at < answer.generated; at += 1 << 20)
                    file.write(pattern(at, std::min<qint64>(1 << 20, answer.generated - at)));
                file.close();
            }
            out.file = ServedFile::openBeneath(dir.path(), name);
            // Taken after the file is written and opened, so that the difference later measured is
            // mostly the client's own reading of it.
            readAtAnswer = bytesReadByProcess();
        }
        co_return out;
    }
};

// A null path leaves the key out altogether, which is how the default path gets tested; an empty
// but non-null one would be sent.
QJsonObject request(qint64 rid, const QString &path = QString()) {
    QJsonObject m{{QStringLiteral("t"), QStringLiteral("req")}, {QStringLiteral("rid"), rid}};
    if (!path.isNull())
        m.insert(QStringLiteral("path"), path);
    return m;
}

// Takes both body forms, "chunk" from a plain tunnel and "data" from an extended one, so the same
// check serves both. Each message is decoded by itself, since each carries its own base64 padding.
QByteArray joinedChunks(const QList<QJsonObject> &messages) {
    QByteArray out;
    for (const QJsonObject &m : messages)
        if (m.value(QLatin1String("t")) == QLatin1String("chunk") ||
            m.value(QLatin1String("t")) == QLatin1String("data"))
            out += QByteArray::fromBase64(m.value(QLatin1String("b64")).toString().toLatin1());
    return out;
}

// Passes TCP both ways between the client and a relay until told to swallow everything on the
// connections it holds, as a network that vanished without a FIN or RST would.
class TcpProxy : public QObject {
public:
    QTcpServer server;
    quint16 target = 0;
    std::vector<std::pair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> pairs;
    // One flag per connection, shared with that connection's handlers, so setting it here takes
    // effect on traffic already running.
    std::vector<std::shared_ptr<bool>> holes;

    explicit TcpProxy(quint16 target) : target(target) {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *in = server.nextPendingConnection()) {
                auto *out = new QTcpSocket(this);
                auto hole = std::make_shared<bool>(false);
                holes.push_back(hole);
                pairs.emplace_back(in, out);
                // The bytes are read even when they are then dropped. Left unread they would fill
                // the buffers and slow the sender, whereas a vanished network gives no such sign.
                const auto pipe = [hole](QTcpSocket *from, QTcpSocket *to) {
                    const QByteArray data = from->readAll();
                    if (!*hole && to->state() == QAbstractSocket::ConnectedState)
                        to->write(data);
                };
                // The client sends its upgrade request at once, often before the outward
                // connection stands. Those bytes wait here and are written first when it does,
                // which keeps the order.
                auto pending = std::make_shared<QByteArray>();
                connect(in, &QTcpSocket::readyRead, this, [=] {
                    if (out->state() == QAbstractSocket::ConnectedState)
                        pipe(in, out);
                    else
                        *pending += in->readAll();
                });
                connect(out, &QTcpSocket::connected, this, [=] {
                    out->write(*pending);
                    pipe(in, out);
                });
                connect(out, &QTcpSocket::readyRead, this, [=] { pipe(out, in); });
                // A close on one side is passed on only while the connection is not swallowed.
                // Otherwise the other side would see an end, and the silence these tests need
                // would be broken.
                connect(out, &QTcpSocket::disconnected, in, [=] {
                    if (!*hole)
                        in->disconnectFromHost();
                });
                connect(in, &QTcpSocket::disconnected, out, [=] {
                    if (!*hole)
                        out->disconnectFromHost();
                });
                // Reads the member: the constructor's parameter of the same name is gone by the
                // time a connection arrives.
                out->connectToHost(QHostAddress::LocalHost, this->target);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
    // Affects the connections held now. One opened later gets a fresh flag and works, so a client
    // that reconnects through the same proxy gets through.
    void blackholeAll() {
        for (auto &hole : holes)
            *hole = true;
    }
};

// Answers every upgrade with a fixed HTTP status, as a relay refusing the claim does.
class RefusingServer : public QObject {
public:
    QTcpServer server;
    // Goes into the status line as it is, and may be changed at any time before the request
    // arrives.
    int status = 401;
    // Answers whatever arrives first, as a plain HTTP server does to a TLS greeting.
    bool answerAnything = false;
    RefusingServer() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A normal upgrade request is answered once its closing blank line has come. A
                    // TLS greeting has no such line, so without answerAnything the server would
                    // stay silent and the client would run into its timeout instead of a bad
                    // reply.
                    if (!socket->readAll().contains("\r\n\r\n") && !answerAnything)
                        return;
                    socket->write("HTTP/1.1 " + QByteArray::number(status) +
                                  " Refused\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                  "Connection: close\r\n\r\n{}");
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
};

// Accepts connections and never answers: a relay stuck, or something in the way that swallows the upgrade.
class MuteServer : public QObject {
public:
    QTcpServer server;
    // Never shortened, so its size is the number of attempts made. A QPointer whose socket was
    // deleted reads as null and is not counted as open.
    QList<QPointer<QTcpSocket>> accepted;
    MuteServer() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                accepted.append(socket);
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
    int stillOpen() const {
        return int(std::count_if(accepted.begin(), accepted.end(), [](const QPointer<QTcpSocket> &s) {
            return s && s->state() == QAbstractSocket::ConnectedState;
        }));
    }
};

// Reduces an answer to its sequence of message types, so a comparison also catches a missing,
// doubled or misplaced message.
QStringList kinds(const QList<QJsonObject> &messages) {
    QStringList out;
    for (const QJsonObject &m : messages)
        out.append(m.value(QLatin1String("t")).toString());
    return out;
}

} // namespace

// Each test and each data row gets its own relay, host and client from init(). A test that needs
// the extended tunnel replaces the relay before it connects.
class RelayClientTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeRelay> relay;
    std::unique_ptr<LocalHost> http;
    std::unique_ptr<RelayClient> client;

    // Waits for both ends: start() returning settles the client's status, and openCount() tells
    // that the relay has its socket, without which last() must not be called.
    void connectClient(const QString &secret = QString()) {
        waitFor(client->start(relay->url(), secret));
        QCOMPARE(client->status(), RelayStatus::connected);
        QTRY_COMPARE(relay->openCount(), 1);
    }

private slots:
    void initTestCase() { previousHandler = qInstallMessageHandler(captureLog); }

    void init() {
        logLines().clear();
        relay = std::make_unique<FakeRelay>();
        http = std::make_unique<LocalHost>();
        client = std::make_unique<RelayClient>(deviceId, hostKey, http->responder());
    }

    // The client goes first, because its responder points into http and its socket leads to the
    // relay. Disposing of it before the other two keeps a late answer from reaching a destroyed
    // object.
    void cleanup() {
        if (client)
            client->dispose();
        client.reset();
        relay.reset();
        http.reset();
    }

    // http becomes ws and https becomes wss, while an address without a scheme is taken as secure.
    // White space around it goes, and so does one closing slash and no more: "base//" keeps one of
    // its two.
    void toWsUrl_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("expected");
        QTest::newRow("https with white space") << " https://10.0.0.9/ "
                                                << "wss://10.0.0.9";
        QTest::newRow("http with port") << "http://10.0.0.2:8080"
                                        << "ws://10.0.0.2:8080";
        QTest::newRow("bare address") << "10.0.0.9:443"
                                      << "wss://10.0.0.9:443";
        QTest::newRow("ws stays") << "ws://10.0.0.9/"
                                  << "ws://10.0.0.9";
        QTest::newRow("wss stays") << "wss://relay.example.com"
                                   << "wss://relay.example.com";
        QTest::newRow("one slash dropped") << "https://relay.example.com/base//"
                                           << "wss://relay.example.com/base/";
    }
    void toWsUrl() {
        QFETCH(QString, address);
        QFETCH(QString, expected);
        QCOMPARE(RelayClient::toWsUrl(address), expected);
    }

    void tunnelUrlCarriesOnlyTheId() {
        QCOMPARE(RelayClient::tunnelUrl(QStringLiteral("wss://relay.example.com/base"), deviceId).toString(),
                 QStringLiteral("wss://relay.example.com/base") +
                     QString::fromLatin1(testWire::tunnelTarget("cafe0001")));
        // A query in the configured address is dropped, and the id is percent-encoded. Unencoded,
        // the "&" in "a b&c" would end the id after "a b" and start another parameter.
        QCOMPARE(
            RelayClient::tunnelUrl(QStringLiteral("ws://r.example?x=1"), QStringLiteral("a b&c")).toEncoded(),
            "ws://r.example" + testWire::tunnelTarget("a%20b%26c"));
    }

    // A null and an empty secret mean the same: the secret header is left out, not sent empty.
    void handshakeNamesTheHost_data() {
        QTest::addColumn<QString>("secret");
        QTest::newRow("no secret") << QString();
        QTest::newRow("empty secret") << QString(QLatin1String(""));
        QTest::newRow("secret") << QStringLiteral("s3cret-value");
    }
    void handshakeNamesTheHost() {
        QFETCH(QString, secret);
        // The spy has to exist before the client starts, or it would miss the change to
        // connecting.
        QSignalSpy statuses(client.get(), &RelayClient::statusChanged);
        connectClient(secret);
        QCOMPARE(statuses.size(), 2); // connecting, connected
        const auto &c = relay->last();
        QCOMPARE(c.url.path(), testWire::text(protocol::relay::tunnelPath));
        QCOMPARE(c.url.query(), QStringLiteral("id=cafe0001"));
        QCOMPARE(c.request.rawHeader(testWire::hostKeyHeader()), hostKey.toUtf8());
        QCOMPARE(c.request.hasRawHeader(testWire::secretHeader()), !secret.isEmpty());
        if (!secret.isEmpty())
            QCOMPARE(c.request.rawHeader(testWire::secretHeader()), secret.toUtf8());
        // The log names the address and path without the query. The loop below then goes through
        // all the lines to make sure that neither the host key nor the secret got into any of
        // them.
        QVERIFY(logLines().contains(QStringLiteral("Relay connected: ws://127.0.0.1:%1%2")
                                        .arg(relay->server.serverPort())
                                        .arg(testWire::text(protocol::relay::tunnelPath))));
        for (const QString &line : logLines()) {
            QVERIFY2(!line.contains(hostKey), qPrintable(line));
            QVERIFY2(secret.isEmpty() || !line.contains(secret), qPrintable(line));
        }
    }

    void unchangedStartKeepsTheConnection() {
        connectClient(QStringLiteral("one"));
        // Same address and same secret: start() leaves the running connection alone, so the count
        // of handshakes stays at one and answers in flight would survive.
        waitFor(client->start(relay->url(), QStringLiteral("one")));
        QCOMPARE(int(relay->connections.size()), 1);
        QCOMPARE(relay->openCount(), 1);

        // A changed secret has to be presented in a new handshake. The relay then counts two
        // connections ever made and one open, the older having been closed.
        waitFor(client->start(relay->url(), QStringLiteral("two")));
        QCOMPARE(client->status(), RelayStatus::connected);
        QTRY_COMPARE(int(relay->connections.size()), 2);
        QTRY_COMPARE(relay->openCount(), 1);
        QCOMPARE(relay->last().request.rawHeader(testWire::secretHeader()), QByteArray("two"));
    }

    void replaysTheRequest_data() {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("authorization");

        // The length is given because the first byte is zero, where a search for the end would
        // stop at once. The 20 bytes are three binary ones, sixteen of JSON and the literal's
        // closing zero.
        const QByteArray binary("\x00\x01\xff{\"pin\":\"123456\"}", 20);
        QTest::newRow("defaults to GET /")
            << request(1) << QByteArray("GET") << QByteArray("/") << QByteArray() << QByteArray();
        // A key holding null has to act like a missing one, so this row expects the same request
        // as the one before it.
        QJsonObject nulls = request(2);
        nulls.insert(QStringLiteral("method"), QJsonValue::Null);
        nulls.insert(QStringLiteral("path"), QJsonValue::Null);
        nulls.insert(QStringLiteral("headers"), QJsonValue::Null);
        nulls.insert(QStringLiteral("body"), QJsonValue::Null);
        QTest::newRow("nulls are defaults")
            << nulls << QByteArray("GET") << QByteArray("/") << QByteArray() << QByteArray();
        QJsonObject post = request(3, (testWire::pathText(RouteId::pair) + QStringLiteral("?x=1&y=%20z")));
        post.insert(QStringLiteral("method"), QStringLiteral("POST"));
        // X-Count is a number where header values are normally strings; the request still has to
        // go through with its other fields intact.
        post.insert(QStringLiteral("headers"),
                    QJsonObject{{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                                {QStringLiteral("Authorization"), QStringLiteral("Bearer abc")},
                                {QStringLiteral("X-Count"), 5}});
        post.insert(QStringLiteral("body"), QString::fromLatin1(binary.toBase64()));
        QTest::newRow("method, query, headers and body")
            << post << QByteArray("POST") << (testWire::path(RouteId::pair) + "?x=1&y=%20z") << binary
            << QByteArray("Bearer abc");
        // Cutting the first character removes the leading slash. The client has to put it back, as
        // the expected target has one.
        QJsonObject del = request(4, testWire::pathText(RouteId::deleteFile, QStringLiteral("abc")).mid(1));
        del.insert(QStringLiteral("method"), QStringLiteral("DELETE"));
        QTest::newRow("path gets its leading slash")
            << del << QByteArray("DELETE") << testWire::path(RouteId::deleteFile, "abc") << QByteArray()
            << QByteArray();
    }
    void replaysTheRequest() {
        QFETCH(QJsonObject, message);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, authorization);
        // Echoes the target, so the answer's body shows that it belongs to this very request.
        http->handler = [](const LocalHost::Seen &seen) {
            return LocalHost::Answer{200, {{"Content-Type", "text/plain"}}, "seen " + seen.target, 0, false};
        };
        connectClient();
        const qint64 rid = message.value(QLatin1String("rid")).toInteger();
        relay->send(message);
        QTRY_VERIFY(relay->ended(rid));

        // One entry exactly: the request must not be replayed twice. The optional authorization is
        // compared through value_or, so rows without the header expect an empty value.
        QCOMPARE(http->seen.size(), 1);
        const auto &seen = http->seen.first();
        QCOMPARE(seen.method, method);
        QCOMPARE(seen.target, target);
        QCOMPARE(seen.body, body);
        QCOMPARE(seen.authorization.value_or(QByteArray()), authorization);
        QCOMPARE(seen.refusal, 0);
        const auto answer = relay->messagesFor(rid);
        QCOMPARE(kinds(answer), QStringList({"head", "chunk", "end"}));
        QCOMPARE(answer[0].value(QLatin1String("status")).toInt(), 200);
        QCOMPARE(joinedChunks(answer), "seen " + target);
    }

    void unauthorizedAnswerPassesThrough() {
        http->handler = [](const LocalHost::Seen &seen) {
            // The request below carries no Authorization header, so the 401 comes from the host's
            // routes. The client has to pass it on as an ordinary answer and not treat it as a
            // failure of its own.
            if (!seen.authorization)
                return LocalHost::Answer{401,
                                         {{"Content-Type", "application/json"}, {"X-Other", "1"}},
                                         R"({"error":"unauthorized"})",
                                         0,
                                         false};
            return LocalHost::Answer{};
        };
        connectClient();
        relay->send(request(9, testWire::pathText(RouteId::files)));
        QTRY_VERIFY(relay->ended(9));
        const auto answer = relay->messagesFor(9);
        QCOMPARE(kinds(answer), QStringList({"head", "chunk", "end"}));
        QCOMPARE(answer[0].value(QLatin1String("status")).toInt(), 401);
        const QJsonObject headers = answer[0].value(QLatin1String("headers")).toObject();
        // Header names arrive in lower case. Content-length is added from the body, whose JSON
        // text has 24 characters, and X-Other is not passed on.
        QCOMPARE(headers, QJsonObject({{"content-type", "application/json"}, {"content-length", "24"}}));
        QCOMPARE(joinedChunks(answer), QByteArray(R"({"error":"unauthorized"})"));
    }

    // What the listener refuses for its form reaches the routes as that refusal, which they answer.
    void requestsOfAFormTheListenerRefusesAreRefused_data() {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<int>("refusal");
        QTest::newRow("target too long")
            << request(1, QLatin1Char('/') + QString(9000, QLatin1Char('a'))) << 414;
        QTest::newRow("space in the target") << request(2, QStringLiteral("/files x")) << 400;
        QJsonObject many = request(3, testWire::pathText(RouteId::files));
        QJsonObject headers;
        // Makes 101 fields, X-0 to X-100. The names have to differ, because a JSON object keeps
        // one value per name.
        for (int i = 0; i < 101; ++i)
            headers.insert(QStringLiteral("X-%1").arg(i), QStringLiteral("1"));
        many.insert(QStringLiteral("headers"), headers);
        QTest::newRow("too many header fields") << many << 431;
        QJsonObject large = request(4, testWire::pathText(RouteId::files));
        large.insert(QStringLiteral("headers"), QJsonObject{{"X-Big", QString(17 * 1024, QLatin1Char('b'))}});
        QTest::newRow("head too large") << large << 431;
    }
    void requestsOfAFormTheListenerRefusesAreRefused() {
        QFETCH(QJsonObject, message);
        QFETCH(int, refusal);
        connectClient();
        const qint64 rid = message.value(QLatin1String("rid")).toInteger();
        relay->send(message);
        QTRY_VERIFY(relay->ended(rid));
        // The refusal travels with the request as a number and the routes are still called, once.
        // The relay thus gets a proper answer and not an error message.
        QCOMPARE(http->seen.size(), 1);
        QCOMPARE(http->seen.first().refusal, refusal);
    }

    void largeAnswerIsSentInSlices() {
        const qint64 size = 200 * 1024;
        http->handler = [size](const LocalHost::Seen &) {
            return LocalHost::Answer{200,
                                     {{"Content-Type", "application/octet-stream"},
                                      {"Content-Disposition", "attachment; filename=\"a\""}},
                                     {},
                                     size,
                                     false};
        };
        connectClient();
        relay->send(request(7, testWire::pathText(RouteId::download, QStringLiteral("0123456789abcdef"))));
        QTRY_VERIFY(relay->ended(7));
        const auto answer = relay->messagesFor(7);
        QCOMPARE(answer.first().value(QLatin1String("t")).toString(), QStringLiteral("head"));
        QCOMPARE(answer.last().value(QLatin1String("t")).toString(), QStringLiteral("end"));
        const QJsonObject headers = answer.first().value(QLatin1String("headers")).toObject();
        QCOMPARE(headers.value(QLatin1String("content-length")).toString(), QStringLiteral("204800"));
        QCOMPARE(headers.value(QLatin1String("content-disposition")).toString(),
                 QStringLiteral("attachment; filename=\"a\""));
        // A head, an end and at least four slices between them, so the 204800 bytes can't have
        // gone out in one or two large messages.
        QVERIFY(answer.size() >= 6);
        for (qsizetype i = 1; i + 1 < answer.size(); ++i) {
            QCOMPARE(answer[i].value(QLatin1String("t")).toString(), QStringLiteral("chunk"));
            const QByteArray b64 = answer[i].value(QLatin1String("b64")).toString().toLatin1();
            // Each slice is a complete base64 text, padded to a multiple of four, so the relay can
            // decode it without waiting for the next. The strict decoding option makes a stray
            // character fail instead of being skipped.
            QCOMPARE(b64.size() % 4, 0);
            auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
            QVERIFY(decoded);
            QVERIFY(!decoded.decoded.isEmpty() && decoded.decoded.size() <= RelayClient::sliceSize);
        }
        QCOMPARE(joinedChunks(answer), pattern(0, size));
    }

    void failureBeforeHeadIsOneErr_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("host server fails") << "fails";
        QTest::newRow("malformed body") << "body";
        QTest::newRow("method that is no token") << "method";
    }
    // Whatever goes wrong before the head was sent, the relay gets a single "err" with a text and
    // no head. The tunnel stays open, since one bad request must not cost the others their
    // connection.
    void failureBeforeHeadIsOneErr() {
        QFETCH(QString, kind);
        QJsonObject message = request(11, testWire::pathText(RouteId::files));
        if (kind == QLatin1String("fails")) {
            http->failing = true;
        } else if (kind == QLatin1String("body")) {
            message.insert(QStringLiteral("method"), QStringLiteral("POST"));
            message.insert(QStringLiteral("body"), QStringLiteral("@@not base64@@"));
        } else {
            // The line break inside the method would start a new header line if it were copied
            // into an HTTP request, so it has to be refused as no valid token.
            message.insert(QStringLiteral("method"), QStringLiteral("GET /x HTTP/1.1\r\nHost:"));
        }
        connectClient();
        relay->send(message);
        QTRY_VERIFY(relay->ended(11));
        // Leaves time for a second message, which must not come. Without the wait, the comparison
        // could run before a surplus one arrives.
        QTest::qWait(50);
        const auto answer = relay->messagesFor(11);
        QCOMPARE(kinds(answer), QStringList({"err"}));
        QVERIFY(!answer[0].value(QLatin1String("msg")).toString().isEmpty());
        // Only the failing host was ever asked; a malformed body or method is turned away before
        // the routes are called.
        QCOMPARE(http->seen.size(), kind == QLatin1String("fails") ? 1 : 0);
        QCOMPARE(relay->openCount(), 1);
    }

    // The messages are handled in the order sent, so once request 8 has its answer the earlier
    // ones have been dealt with. The whole record then holds just its head and end, which shows
    // that none of the others was answered.
    void unknownAbortAndUnreadableFramesAreIgnored() {
        connectClient();
        relay->send({{"t", "abort"}, {"rid", 77}});
        // A valid request, but sent as a binary message on a plain tunnel, so it must not be run.
        // The single entry in http->seen confirms that.
        relay->last().socket->sendBinaryMessage(QJsonDocument(request(5)).toJson());
        relay->last().socket->sendTextMessage(QStringLiteral("not json"));
        relay->last().socket->sendTextMessage(QStringLiteral("[1,2]"));
        relay->send({{"t", "other"}, {"rid", 6}});
        relay->send({{"t", "req"}});
        relay->send(request(8));
        QTRY_VERIFY(relay->ended(8));
        QTest::qWait(50);
        QCOMPARE(kinds(relay->last().messages), QStringList({"head", "end"}));
        QCOMPARE(http->seen.size(), 1);
        QCOMPARE(relay->openCount(), 1);
    }

    // An answer still being made is dropped when it comes; one being sent stops, the window it is then
    // granted unused.
    void abortStopsTheAnswer() {
        // Replaces the relay from init() before the client connects. Data frames and windows,
        // which the rest depends on, need the extended tunnel.
        relay = std::make_unique<FakeRelay>(true);
        http->handler = [](const LocalHost::Seen &seen) {
            return LocalHost::Answer{200, {}, {}, 4 << 20, seen.target == "/held"};
        };
        connectClient();
        QJsonObject held = request(4, QStringLiteral("/held"));
        held.insert("win", 1 << 30);
        relay->send(held);
        QJsonObject sending = request(5, QStringLiteral("/sending"));
        // Room for 100 bytes of a 4 MiB answer: it sends its head and one frame and then pauses,
        // which is the state the abort has to find it in.
        sending.insert("win", 100);
        relay->send(sending);
        QTRY_COMPARE(kinds(relay->messagesFor(5)), QStringList({"head", "data"}));
        QTRY_COMPARE(http->seen.size(), 2);
        relay->send({{"t", "abort"}, {"rid", 4}});
        relay->send({{"t", "abort"}, {"rid", 5}});
        // Had the abort not taken hold, this window would let the whole answer through. The final
        // count of 100 bytes shows that it did.
        relay->send({{"t", "win"}, {"rid", 5}, {"n", 1 << 30}});
        // Answered once the messages before it were read.
        relay->send(request(6, QStringLiteral("/marker")));
        QTRY_VERIFY(relay->ended(6));
        // The held answer is made only now, after its request was aborted, and must be dropped
        // without a trace.
        http->release();
        QTest::qWait(100);
        QVERIFY(relay->messagesFor(4).isEmpty());
        QCOMPARE(kinds(relay->messagesFor(5)), QStringList({"head", "data"}));
        QCOMPARE(joinedChunks(relay->messagesFor(5)).size(), 100);
    }

    void answersInterleave() {
        http->handler = [](const LocalHost::Seen &seen) {
            return LocalHost::Answer{200, {}, seen.target, 0, seen.target == "/slow"};
        };
        connectClient();
        relay->send(request(1, QStringLiteral("/slow")));
        // Sent second but answered first: a request still waiting for the host must not hold up
        // the one behind it.
        relay->send(request(2, QStringLiteral("/fast")));
        QTRY_VERIFY(relay->ended(2));
        QCOMPARE(joinedChunks(relay->messagesFor(2)), QByteArray("/fast"));
        QVERIFY(relay->messagesFor(1).isEmpty());
        http->release();
        QTRY_VERIFY(relay->ended(1));
        QCOMPARE(joinedChunks(relay->messagesFor(1)), QByteArray("/slow"));
    }

    void readingPausesWhileTheTunnelBacksUp() {
        // A relay that completes the handshake and then stops reading.
        QTcpServer raw;
        QVERIFY(raw.listen(QHostAddress::LocalHost, 0));
        QPointer<QTcpSocket> peer;
        connect(&raw, &QTcpServer::newConnection, this, [&] {
            peer = raw.nextPendingConnection();
            auto buffer = std::make_shared<QByteArray>();
            connect(peer, &QTcpSocket::readyRead, this, [&, buffer] {
                // The handshake is done, so nothing more is read and the incoming bytes pile up
                // until the client can't send any further.
                if (buffer->contains("\r\n\r\n"))
                    return;
                buffer->append(peer->readAll());
                const qsizetype at = buffer->indexOf("Sec-WebSocket-Key:");
                if (!buffer->contains("\r\n\r\n") || at < 0)
                    return;
                // "Sec-WebSocket-Key:" is 18 characters long, so the value runs from there to the
                // end of its line. The reply below is the hash that RFC 6455 asks for; without it
                // the client would reject the handshake.
                const QByteArray key = buffer->mid(at + 18, buffer->indexOf("\r\n", at) - at - 18).trimmed();
                const QByteArray accept =
                    QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                             QCryptographicHash::Sha1)
                        .toBase64();
                // With an unlimited buffer Qt would go on taking bytes from the system into
                // memory, read or not, and the client would never be slowed.
                peer->setReadBufferSize(16 * 1024);
                peer->write(
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    accept + "\r\n\r\n");
                const QByteArray req = R"({"t":"req","rid":1,"path":"/big"})";
                // A WebSocket frame made by hand: 0x81 is a final text frame, followed by the
                // length in one byte, which holds for up to 125 bytes. The request has 33. A
                // server's frames are not masked.
                peer->write(QByteArray(1, char(0x81)) + char(req.size()) + req);
            });
        });
        const qint64 total = 64ll << 20;
        if (bytesReadByProcess() < 0)
            QSKIP("the bytes a process reads can't be told here");
        http->handler = [total](const LocalHost::Seen &) {
            return LocalHost::Answer{200, {}, {}, total, false};
        };
        waitFor(client->start(QStringLiteral("http://127.0.0.1:%1").arg(raw.serverPort()), QString()));
        QCOMPARE(client->status(), RelayStatus::connected);

        QTRY_VERIFY(http->readAtAnswer > 0);
        qint64 before = -1;
        // Gives the buffers time to fill: up to 50 rounds of 200 ms, or ten seconds, and fewer if
        // two readings agree.
        for (int i = 0; i < 50 && http->readSinceAnswer() != before; ++i) {
            before = http->readSinceAnswer();
            QTest::qWait(200);
        }
        // The file is read only as far as the tunnel takes it.
        QVERIFY2(http->readSinceAnswer() < total / 2, qPrintable(QString::number(http->readSinceAnswer())));

        // Counts what is already buffered, which the bare readAll() below then discards. Lifting
        // the limit lets the rest flow, counted by the handler.
        qint64 received = peer->bytesAvailable();
        peer->setReadBufferSize(0);
        connect(peer, &QTcpSocket::readyRead, this, [&] { received += peer->readAll().size(); });
        peer->readAll();
        // Once the relay reads again, the paused answer has to go on to its end. More than 64 MiB
        // arrives, because a plain tunnel carries the body as base64, four bytes for each three.
        QTRY_VERIFY_WITH_TIMEOUT(received > total, 60000);
        QCOMPARE(client->status(), RelayStatus::connected);
    }

    void backoffDoublesUpToThirtyAndResetsAfterStableConnection() {
        // One second of the client's schedule now lasts 10 ms. The log still speaks of seconds, so
        // the texts can be compared unscaled.
        client->setSecondLength(10ms);
        relay->dropAtOnce = true;
        waitFor(client->start(relay->url(), QString()));
        const auto retries = [] {
            QStringList out;
            for (const QString &line : logLines())
                if (line.startsWith(QLatin1String("Relay disconnected; retrying in ")))
                    out.append(line.mid(32));
            return out;
        };
        QTRY_VERIFY_WITH_TIMEOUT(retries().size() >= 6, 10000);
        // The delay doubles from one second and stops at 30, where doubling would give 32. The
        // five waits before the sixth line add up to 31 units, about 310 ms.
        QCOMPARE(retries().mid(0, 6), QStringList({"1s", "2s", "4s", "8s", "16s", "30s"}));
        QVERIFY(logLines().contains(QStringLiteral("Relay connected: ") + RelayClient::toWsUrl(relay->url()) +
                                    testWire::text(protocol::relay::tunnelPath)));

        // A connection that lasts the stability period brings the next delay back to one second.
        relay->dropAtOnce = false;
        const int before = retries().size();
        QTRY_COMPARE_WITH_TIMEOUT(relay->openCount(), 1, 10000);
        QCOMPARE(client->status(), RelayStatus::connected);
        // 40 units of 10 ms, enough for the connection to count as stable. Closing it then has to
        // log "1s" and not the 30 s reached before.
        QTest::qWait(400);
        relay->last().socket->close();
        QTRY_COMPARE(retries().size(), before + 1);
        QCOMPARE(retries().last(), QStringLiteral("1s"));
        QTRY_COMPARE(client->status(), RelayStatus::connected);
    }

    void failedConnectIsLoggedAndRetried() {
        client->setSecondLength(20ms);
        // The address is kept before the relay is destroyed, so the client tries a port on which
        // nothing listens any more.
        const QString url = relay->url();
        relay.reset();
        waitFor(client->start(url, QStringLiteral("top-secret")));
        // start() returns after the first attempt even though it failed. The client goes on trying
        // by itself, and its status stays at connecting meanwhile.
        QCOMPARE(client->status(), RelayStatus::connecting);
        QTRY_VERIFY(logLines().filter(QStringLiteral("Relay connect failed: ")).size() >= 2);
        QCOMPARE(logLines().filter(QStringLiteral("Relay disconnected; retrying in ")).mid(0, 2),
                 QStringList({"Relay disconnected; retrying in 1s", "Relay disconnected; retrying in 2s"}));
        for (const QString &line : logLines())
            QVERIFY2(!line.contains(QLatin1String("top-secret")) && !line.contains(hostKey),
                     qPrintable(line));
    }

    void unansweredOpeningIsGivenUpAndRetried() {
        client->setSecondLength(20ms);
        MuteServer mute;
        // The task is kept and not awaited, because the first attempt hangs until the client gives
        // it up. It is waited for at the end, while the mute server still exists.
        QCoro::Task<void> starting = client->start(mute.url(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(logLines().filter(QStringLiteral("Relay connect failed: ")).size() >= 2,
                                 10000);
        QCOMPARE(client->status(), RelayStatus::connecting);
        QCOMPARE(client->problem(), RelayProblem::unreachable);
        QVERIFY(mute.accepted.size() >= 2);
        // Each attempt given up lets its connection go; at most the newest is still waiting.
        QTRY_VERIFY(mute.stillOpen() <= 1);
        waitFor(std::move(starting));
    }

    void startWhileRetryIsPendingOpensOneConnection() {
        client->setSecondLength(100ms);
        relay->dropAtOnce = true;
        waitFor(client->start(relay->url(), QString()));
        // At 100 ms per unit the retry is still pending when start() is called again, which is the
        // moment this test is about.
        QTRY_VERIFY(logLines().filter(QStringLiteral("retrying in 1s")).size() == 1);
        relay->dropAtOnce = false;
        waitFor(client->start(relay->url(), QString()));
        QCOMPARE(client->status(), RelayStatus::connected);
        // Four times the pending delay: had the old retry not been cancelled, it would have opened
        // a third connection by now.
        QTest::qWait(400);
        QCOMPARE(int(relay->connections.size()), 2);
        QCOMPARE(relay->openCount(), 1);
        QCOMPARE(client->status(), RelayStatus::connected);
    }

    void stopClosesCancelsAndStaysDown() {
        client->setSecondLength(10ms);
        // The answer is held so that stop() meets a request in progress.
        http->handler = [](const LocalHost::Seen &) { return LocalHost::Answer{200, {}, "x", 0, true}; };
        connectClient();
        relay->send(request(3));
        QTRY_COMPARE(http->seen.size(), 1);
        waitFor(client->stop());
        QCOMPARE(client->status(), RelayStatus::disconnected);
        QTRY_COMPARE(relay->openCount(), 0);
        // The answer comes after the client was stopped and must go nowhere. The wait of 20 units
        // below then covers the first retry delays, so a retry left running would show up as a
        // second connection.
        http->release();
        QVERIFY(relay->messagesFor(3).isEmpty());
        QTest::qWait(200);
        QCOMPARE(int(relay->connections.size()), 1);
        QCOMPARE(client->status(), RelayStatus::disconnected);
        QVERIFY(logLines().filter(QStringLiteral("retrying")).isEmpty());
    }

    void quietLiveConnectionStaysAndSilentOneIsReopened() {
        client->setSecondLength(20ms);
        TcpProxy proxy(relay->server.serverPort());
        waitFor(client->start(proxy.url(), QString()));
        QCOMPARE(client->status(), RelayStatus::connected);
        // No requests for well over the silence limit: the relay's pongs keep the connection.
        QTest::qWait(20 * RelayClient::deadSeconds * 2);
        QCOMPARE(int(relay->connections.size()), 1);
        QCOMPARE(client->status(), RelayStatus::connected);
        QVERIFY(logLines().filter(QStringLiteral("silent")).isEmpty());

        // Neither end is told of a close, so the client can find out only by the missing pongs.
        // Its next connection passes through the same proxy with a fresh flag and reaches the
        // relay as the second.
        proxy.blackholeAll();
        QTRY_VERIFY_WITH_TIMEOUT(!logLines().filter(QStringLiteral("Relay connection silent")).isEmpty(),
                                 10000);
        QTRY_COMPARE_WITH_TIMEOUT(int(relay->connections.size()), 2, 10000);
        QTRY_COMPARE(client->status(), RelayStatus::connected);
        QCOMPARE(client->problem(), RelayProblem::none);
    }

    void networkChangeReopensOnlyADeadConnection() {
        // Long enough that the silence limit (45 units) cannot be what reopens the connection here.
        client->setSecondLength(200ms);
        TcpProxy proxy(relay->server.serverPort());
        waitFor(client->start(proxy.url(), QString()));
        QCOMPARE(client->status(), RelayStatus::connected);

        // A probe on a live connection is answered in time and changes nothing. The wait runs half
        // a second past the probe's limit, so a wrong verdict would have shown by then.
        client->checkAlive();
        QTest::qWait(200 * RelayClient::probeSeconds + 500);
        QCOMPARE(int(relay->connections.size()), 1);
        QCOMPARE(client->status(), RelayStatus::connected);

        proxy.blackholeAll();
        client->checkAlive();
        // The allowed time is the probe's limit plus one second. The ordinary silence limit, 45
        // units of 200 ms or nine seconds, would come too late to pass for it.
        QTRY_VERIFY_WITH_TIMEOUT(!logLines().filter(QStringLiteral("Relay connection silent")).isEmpty(),
                                 200 * RelayClient::probeSeconds + 1000);
        QTRY_COMPARE_WITH_TIMEOUT(int(relay->connections.size()), 2, 5000);
        QTRY_COMPARE(client->status(), RelayStatus::connected);
    }

    void answersInFlightEndWithTheirConnection() {
        client->setSecondLength(10ms);
        http->handler = [](const LocalHost::Seen &) { return LocalHost::Answer{200, {}, "x", 0, true}; };
        connectClient();
        relay->send(request(3));
        QTRY_COMPARE(http->seen.size(), 1);
        // The relay closes while the host is still working on the answer, and the client
        // reconnects before it is ready.
        relay->last().socket->close();
        QTRY_COMPARE(int(relay->connections.size()), 2);
        QTRY_COMPARE(client->status(), RelayStatus::connected);
        http->release();
        QTest::qWait(100);
        // The late answer must not go out on the new connection, where its request id means
        // nothing or belongs to another request.
        QVERIFY(relay->last().messages.isEmpty());
    }

    void refusedClaimIsNamed_data() {
        // Above zero this is the HTTP status the server answers with. Zero stands for a port where
        // nothing listens, and -1 for an address without a scheme.
        QTest::addColumn<int>("status");
        QTest::addColumn<RelayProblem>("problem");
        QTest::newRow("401: wrong or missing secret") << 401 << RelayProblem::wrongSecret;
        QTest::newRow("403: id held by another key") << 403 << RelayProblem::idHeld;
        QTest::newRow("404: not a relay") << 404 << RelayProblem::unreachable;
        QTest::newRow("nothing listening") << 0 << RelayProblem::unreachable;
        // An address without a scheme is taken as https://; a relay without TLS there is named so.
        QTest::newRow("no scheme, no TLS") << -1 << RelayProblem::notSecure;
    }
    void refusedClaimIsNamed() {
        QFETCH(int, status);
        QFETCH(RelayProblem, problem);
        client->setSecondLength(50ms);
        RefusingServer refusing;
        refusing.status = status;
        QString url = refusing.url();
        if (status == 0) {
            // The relay's address is borrowed and the relay then destroyed, which frees the port,
            // so the connection is refused by the system.
            url = relay->url();
            relay.reset();
        }
        if (status < 0) {
            refusing.status = 400;
            refusing.answerAnything = true;
            url.remove(QStringLiteral("http://"));
        }
        waitFor(client->start(url, QStringLiteral("secret")));
        QCOMPARE(client->status(), RelayStatus::connecting);
        QCOMPARE(client->problem(), problem);
        // Stopping clears the problem too, so a client that is switched off doesn't go on showing
        // an old failure.
        waitFor(client->stop());
        QCOMPARE(client->problem(), RelayProblem::none);
    }

    void problemClearsOnceConnected() {
        client->setSecondLength(20ms);
        RefusingServer refusing;
        waitFor(client->start(refusing.url(), QStringLiteral("wrong")));
        QCOMPARE(client->problem(), RelayProblem::wrongSecret);
        // A new address and secret take effect at once, without waiting for the pending retry, and
        // success clears the problem left by the refusal.
        waitFor(client->start(relay->url(), QStringLiteral("right")));
        QCOMPARE(client->status(), RelayStatus::connected);
        QCOMPARE(client->problem(), RelayProblem::none);
    }

    void tunnelExtensionIsOfferedAndUsedOnlyWhenSelected_data() {
        QTest::addColumn<bool>("relaySpeaksIt");
        QTest::newRow("plain relay") << false;
        QTest::newRow("extended relay") << true;
    }
    // The client offers the extension in each handshake, but may send data frames only if the
    // relay selected it. Otherwise the body goes as base64 text in "chunk" messages.
    void tunnelExtensionIsOfferedAndUsedOnlyWhenSelected() {
        QFETCH(bool, relaySpeaksIt);
        relay = std::make_unique<FakeRelay>(relaySpeaksIt);
        const qint64 size = 150 * 1024;
        http->handler = [size](const LocalHost::Seen &) {
            return LocalHost::Answer{200, {{"Content-Type", "application/octet-stream"}}, {}, size, false};
        };
        connectClient();
        QCOMPARE(relay->last().request.rawHeader("Sec-WebSocket-Protocol"),
                 QByteArray::fromStdString(std::string(protocol::tunnel::tunnelProtocol)));
        QCOMPARE(client->extended(), relaySpeaksIt);
        QJsonObject message = request(4, testWire::pathText(RouteId::download, QStringLiteral("x")));
        // Far larger than the 153600 bytes of the answer, so in the extended case the window never
        // limits it and only the form of the messages differs.
        message.insert("win", 1 << 30);
        relay->send(message);
        QTRY_VERIFY(relay->ended(4));
        const auto answer = relay->messagesFor(4);
        QCOMPARE(answer.first().value("t").toString(), QStringLiteral("head"));
        QCOMPARE(answer.last().value("t").toString(), QStringLiteral("end"));
        const QString bodyKind = relaySpeaksIt ? QStringLiteral("data") : QStringLiteral("chunk");
        for (qsizetype i = 1; i + 1 < answer.size(); ++i) {
            QCOMPARE(answer[i].value("t").toString(), bodyKind);
            const QByteArray data = QByteArray::fromBase64(answer[i].value("b64").toString().toLatin1());
            QVERIFY(!data.isEmpty() && data.size() <= RelayClient::sliceSize);
        }
        QCOMPARE(joinedChunks(answer), pattern(0, size));
    }

    void streamedRequestBodyIsReplayedAtItsEnd() {
        relay = std::make_unique<FakeRelay>(true);
        http->handler = [](const LocalHost::Seen &seen) {
            return LocalHost::Answer{200, {}, QByteArray::number(seen.body.size()), 0, false};
        };
        connectClient();
        QJsonObject message = request(6, testWire::pathText(RouteId::pair));
        message.insert("method", "POST");
        message.insert("headers", QJsonObject{{"Content-Type", "application/json"}});
        message.insert("win", 1 << 20);
        // Announces that the body follows in data frames, so the request must not be handed to the
        // host yet.
        message.insert("stream", true);
        relay->send(message);
        const QByteArray body = pattern(3, 60000);
        // The 60000 bytes come in two frames, 32768 and 27232. The two frames between them, one of
        // an unknown kind and one for an unknown request, must leave the body untouched.
        relay->sendFrame(testWire::dataFrameKind, 6, body.left(32768));
        relay->sendFrame(0x07, 6, "ignored: unknown kind");
        relay->sendFrame(testWire::dataFrameKind, 99, "ignored: no such request");
        relay->sendFrame(testWire::dataFrameKind, 6, body.mid(32768));
        QTest::qWait(100);
        // The host sees nothing until "end" arrives, since it is given the body as a whole. The
        // answer's text is the length it received.
        QVERIFY(http->seen.isEmpty());
        relay->send({{"t", "end"}, {"rid", 6}});
        QTRY_VERIFY(relay->ended(6));
        QCOMPARE(http->seen.size(), 1);
        QCOMPARE(http->seen.first().method, QByteArray("POST"));
        QCOMPARE(http->seen.first().body, body);
        QCOMPARE(kinds(relay->messagesFor(6)), QStringList({"head", "data", "end"}));
        QCOMPARE(joinedChunks(relay->messagesFor(6)), QByteArray("60000"));
    }

    void streamedRequestBodyBeyondTheCapIsRefused() {
        relay = std::make_unique<FakeRelay>(true);
        connectClient();
        QJsonObject message = request(8, testWire::pathText(RouteId::pair));
        message.insert("method", "POST");
        message.insert("win", 65536);
        message.insert("stream", true);
        relay->send(message);
        const QByteArray slice(RelayClient::sliceSize, 'b');
        // Runs while the amount sent is still within the cap, so the last slice always goes past
        // it, whether or not the cap is a multiple of the slice size.
        for (qint64 sent = 0; sent <= RelayClient::maxRequestBody; sent += slice.size())
            relay->sendFrame(testWire::dataFrameKind, 8, slice);
        relay->send({{"t", "end"}, {"rid", 8}});
        QTRY_VERIFY_WITH_TIMEOUT(relay->ended(8), 20000);
        QTest::qWait(100);
        // One error and nothing after it: neither the surplus frames nor the closing "end" may
        // bring a second one, and the host is never asked.
        QCOMPARE(kinds(relay->messagesFor(8)), QStringList({"err"}));
        QVERIFY(http->seen.isEmpty());
        QCOMPARE(relay->openCount(), 1);
    }

    void answerStaysWithinItsWindow() {
        relay = std::make_unique<FakeRelay>(true);
        const qint64 total = 32ll << 20;
        http->handler = [total](const LocalHost::Seen &seen) {
            if (seen.target == "/small")
                return LocalHost::Answer{200, {}, "small", 0, false};
            return LocalHost::Answer{200, {}, {}, total, false};
        };
        connectClient();
        QJsonObject big = request(1, QStringLiteral("/big"));
        big.insert("win", 100000);
        relay->send(big);
        // Of 32 MiB just the 100000 bytes granted may come. They are counted again after the wait,
        // to show that nothing more trickled out.
        QTRY_COMPARE(joinedChunks(relay->messagesFor(1)).size(), 100000);
        qint64 before = -1;
        for (int i = 0; i < 50 && http->readSinceAnswer() != before; ++i) {
            before = http->readSinceAnswer();
            QTest::qWait(100);
        }
        // The window is used to the byte, slices cut to fit, and reading the answer paused.
        QCOMPARE(joinedChunks(relay->messagesFor(1)).size(), 100000);
        const auto sizes = [&] {
            QList<qsizetype> out;
            for (const QJsonObject &m : relay->messagesFor(1))
                if (m.value("t") == QLatin1String("data"))
                    out.append(QByteArray::fromBase64(m.value("b64").toString().toLatin1()).size());
            return out;
        };
        for (qsizetype size : sizes())
            QVERIFY(size > 0 && size <= RelayClient::sliceSize);
        // Checked only where the system reports the bytes read; elsewhere readAtAnswer stays at
        // -1.
        if (http->readAtAnswer >= 0)
            QVERIFY2(http->readSinceAnswer() < total / 2,
                     qPrintable(QString::number(http->readSinceAnswer())));

        // Another request is not held up by the first one's window.
        QJsonObject small = request(2, QStringLiteral("/small"));
        // A window of 3 lets "sma" through. The grant of 10 is added to it, which is more than the
        // remaining "ll" needs, so the answer ends.
        small.insert("win", 3);
        relay->send(small);
        QTRY_COMPARE(kinds(relay->messagesFor(2)), QStringList({"head", "data"}));
        QCOMPARE(joinedChunks(relay->messagesFor(2)), QByteArray("sma"));
        relay->send({{"t", "win"}, {"rid", 2}, {"n", 10}});
        QTRY_VERIFY(relay->ended(2));
        QCOMPARE(joinedChunks(relay->messagesFor(2)), QByteArray("small"));

        // Windows add up, and 100000 bytes are already used, so a grant of the full size more than
        // covers the rest. The body must then be whole, with no gap where it paused.
        relay->send({{"t", "win"}, {"rid", 1}, {"n", total}});
        QTRY_VERIFY_WITH_TIMEOUT(relay->ended(1), 60000);
        QCOMPARE(kinds(relay->messagesFor(1)).last(), QStringLiteral("end"));
        QCOMPARE(joinedChunks(relay->messagesFor(1)), pattern(0, total));
    }

    // The golden messages the relay's own tests replay too: what the relay writes is read as it meant.
    void readsTheRelaysVectors_data() {
        QTest::addColumn<QJsonObject>("vector");
        // One row per vector, named after it, so a failure points to the message concerned.
        for (const QJsonValue &v : protocolVectors("tunnel_relay_messages.json"))
            QTest::newRow(qPrintable(v[QLatin1String("name")].toString())) << v.toObject();
    }
    void readsTheRelaysVectors() {
        QFETCH(QJsonObject, vector);
        using Kind = RelayClient::Command::Kind;
        const bool extended = vector[QLatin1String("extended")].toBool();
        const auto command = RelayClient::readCommand(vectorText(vector, "text"), extended);
        // A vector describes either a command on a running request or a new request. The command
        // kinds are abort, end of body and window, and only a window carries an amount.
        if (vector.contains(QLatin1String("command"))) {
            const QJsonObject expected = vector[QLatin1String("command")].toObject();
            const QString kind = expected[QLatin1String("kind")].toString();
            QCOMPARE(command.kind, kind == QLatin1String("abort") ? Kind::abort
                                   : kind == QLatin1String("end") ? Kind::endBody
                                                                  : Kind::window);
            QCOMPARE(command.rid, expected[QLatin1String("rid")].toInteger());
            if (command.kind == Kind::window)
                QCOMPARE(command.amount, expected[QLatin1String("n")].toInteger());
            return;
        }
        const QJsonObject expected = vector[QLatin1String("request")].toObject();
        QCOMPARE(command.kind, Kind::request);
        QCOMPARE(command.rid, expected[QLatin1String("rid")].toInteger());
        QCOMPARE(command.request.method, expected[QLatin1String("method")].toString().toUtf8());
        QCOMPARE(command.request.target, expected[QLatin1String("path")].toString().toUtf8());
        // The host's routes read these headers of a request and no others.
        for (const QJsonValue &pair : expected[QLatin1String("headers")].toArray()) {
            const QString name = pair[0].toString().toLower();
            // Stays empty for a header other than these three, which is then passed over.
            const std::optional<QByteArray> held =
                name == QLatin1String("authorization") ? command.request.authorization
                : name == QLatin1String("range")       ? command.request.range
                : name == QLatin1String("if-range")    ? command.request.ifRange
                                                       : std::nullopt;
            if (held)
                QCOMPARE(*held, pair[1].toString().toUtf8());
        }
        QCOMPARE(command.request.body,
                 QByteArray::fromBase64(expected[QLatin1String("body")].toString().toLatin1()));
        QCOMPARE(command.awaitingBody, expected[QLatin1String("stream")].toBool());
        // A request that names no window may be answered without limit, which is expressed as the
        // largest qint64, so the sending code needs no special case.
        QCOMPARE(command.window, expected.contains(QLatin1String("window"))
                                     ? expected[QLatin1String("window")].toInteger()
                                     : std::numeric_limits<qint64>::max());
    }

    // The client writes its messages with the protocol library; each comes out as the relay's tests
    // read it.
    void writesTheHostsVectors_data() {
        QTest::addColumn<QJsonObject>("vector");
        for (const QJsonValue &v : protocolVectors("tunnel_host_messages.json"))
            QTest::newRow(qPrintable(v[QLatin1String("name")].toString())) << v.toObject();
    }
    void writesTheHostsVectors() {
        namespace tunnel = protocol::tunnel;
        QFETCH(QJsonObject, vector);
        const QJsonObject fields = vector[QLatin1String("message")].toObject();
        const QString kind = fields[QLatin1String("kind")].toString();
        const qint64 rid = fields[QLatin1String("rid")].toInteger();
        std::string written;
        // The kind picks the library function to call, and what is not a head, chunk or end is
        // written as an error. The result is compared byte for byte, so key order and escaping
        // count as well.
        if (kind == QLatin1String("head")) {
            tunnel::Headers headers;
            for (const QJsonValue &pair : fields[QLatin1String("headers")].toArray())
                headers.emplace_back(pair[0].toString().toStdString(), pair[1].toString().toStdString());
            written = tunnel::headMessage(rid, int(fields[QLatin1String("status")].toInteger()), headers);
        } else if (kind == QLatin1String("chunk")) {
            written = tunnel::chunkMessage(rid, fields[QLatin1String("data")].toString().toStdString());
        } else if (kind == QLatin1String("end")) {
            written = tunnel::endMessage(rid);
        } else {
            written = tunnel::errorMessage(rid, fields[QLatin1String("msg")].toString().toStdString());
        }
        QCOMPARE(QByteArray::fromStdString(written), vectorText(vector, "text"));
    }

    void readsTheFrameVectors_data() {
        QTest::addColumn<QJsonObject>("vector");
        for (const QJsonValue &v : protocolVectors("tunnel_frames.json"))
            QTest::newRow(qPrintable(v[QLatin1String("name")].toString())) << v.toObject();
    }
    void readsTheFrameVectors() {
        QFETCH(QJsonObject, vector);
        const QByteArray bytes = QByteArray::fromHex(vectorText(vector, "frame"));
        const auto rid = RelayClient::bodyFrameRid(bytes);
        // Only a frame that is long enough and of kind 1 carries body data. For the others the
        // reader has to return nothing, and there is no id left to compare.
        const bool data =
            !vector[QLatin1String("short")].toBool() && vector[QLatin1String("kind")].toInteger() == 1;
        QCOMPARE(rid.has_value(), data);
        if (!data)
            return;
        QCOMPARE(*rid, vector[QLatin1String("rid")].toInteger());
        // Data frames the client writes are laid out the same way.
        QByteArray header(qsizetype(protocol::tunnel::frameHeaderBytes), '\0');
        protocol::tunnel::writeDataFrameHeader(header.data(), quint64(*rid));
        QCOMPARE(header + QByteArray::fromHex(vectorText(vector, "data")), bytes);
    }
};

// Provides the QCoreApplication whose event loop the sockets and timers here depend on, without
// needing a display.
QTEST_GUILESS_MAIN(RelayClientTest)
#include "test_relay_client.moc"
