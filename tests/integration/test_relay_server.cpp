#include "services/relay_client.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <functional>
#include <memory>

namespace {

const QString hostId = QStringLiteral("1a2b3c4d");
const QString keyA = QString(64, QLatin1Char('a'));
const QString keyB = QString(64, QLatin1Char('b'));

// The real relay program on a free loopback port.
class RelayProcess {
public:
    explicit RelayProcess(QStringList extraArgs = {}, QString dataFile = {}) : args(std::move(extraArgs)) {
        data = dataFile.isEmpty() ? dir.filePath(QStringLiteral("bindings.sqlite")) : dataFile;
    }
    ~RelayProcess() { stop(); }

    bool start() {
        process.setProgram(QStringLiteral(SENDWICK_RELAY_BINARY));
        process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                         QStringLiteral("--data"), data, QStringLiteral("--threads"),
                                         QStringLiteral("2")} +
                             args);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on [^:]+:(\\d+)"));
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            process.waitForReadyRead(200);
            out += process.readAllStandardOutput();
            if (const auto match = listening.match(QString::fromUtf8(out)); match.hasMatch()) {
                port = match.captured(1).toInt();
                return true;
            }
            if (process.state() != QProcess::Running)
                return false;
        }
        return false;
    }

    void stop() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        errors += process.readAllStandardError();
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    QString dataFile() const { return data; }
    QByteArray log() {
        errors += process.readAllStandardError();
        return errors;
    }

    int port = 0;

private:
    QTemporaryDir dir;
    QStringList args;
    QString data;
    QProcess process;
    QByteArray errors;
};

// A host at the far end of the tunnel, played with a plain WebSocket.
class FakeHost : public QObject {
public:
    QWebSocket socket;
    QList<QJsonObject> received;
    std::function<void(const QJsonObject &)> onRequest;

    FakeHost() {
        connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            received.append(message);
            if (message.value(QLatin1String("t")) == QLatin1String("req") && onRequest)
                onRequest(message);
        });
    }

    // True when the relay accepted the tunnel.
    bool open(const RelayProcess &relay, const QString &id, const QString &key, const QString &secret = {}) {
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?id=%2").arg(relay.port).arg(id)));
        request.setRawHeader("x-relay-host-key", key.toUtf8());
        if (!secret.isEmpty())
            request.setRawHeader("x-relay-secret", secret.toUtf8());
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
        socket.open(request);
        QElapsedTimer clock;
        clock.start();
        while (connected.isEmpty() && disconnected.isEmpty() && clock.elapsed() < 10000)
            QTest::qWait(10);
        return !connected.isEmpty() && socket.state() == QAbstractSocket::ConnectedState;
    }

    void send(const QJsonObject &message) {
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    void head(qint64 rid, int status, const QJsonObject &headers) {
        send({{"t", "head"}, {"rid", rid}, {"status", status}, {"headers", headers}});
    }
    void chunk(qint64 rid, const QByteArray &bytes) {
        send({{"t", "chunk"}, {"rid", rid}, {"b64", QString::fromLatin1(bytes.toBase64())}});
    }
    void end(qint64 rid) { send({{"t", "end"}, {"rid", rid}}); }

    QList<QJsonObject> requests() const { return ofKind(QStringLiteral("req")); }
    QList<QJsonObject> ofKind(const QString &kind) const {
        QList<QJsonObject> out;
        for (const QJsonObject &m : received)
            if (m.value(QLatin1String("t")).toString() == kind)
                out.append(m);
        return out;
    }
};

qint64 ridOf(const QJsonObject &message) {
    return message.value(QLatin1String("rid")).toInteger();
}

QByteArray pattern(qint64 size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / 4096) % 256);
    return out;
}

// Answers every request with a small JSON body.
void answerOk(FakeHost &host) {
    host.onRequest = [&host](const QJsonObject &req) {
        const QByteArray body = R"({"ok":true})";
        host.head(ridOf(req), 200,
                  {{"content-type", "application/json"}, {"content-length", QString::number(body.size())}});
        host.chunk(ridOf(req), body);
        host.end(ridOf(req));
    };
}

// A stand-in for the host server: answers every request with a patterned body of the size given in its
// path ("/download/<size>"), and 401 to "/files" without a token.
class CannedHttp : public QObject {
public:
    QTcpServer server;
    QList<QByteArray> requestLines;

    CannedHttp() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray head = buffer->left(end);
                    buffer->clear();
                    const QByteArray line = head.left(head.indexOf("\r\n"));
                    requestLines.append(line);
                    const QByteArray target = line.split(' ').value(1);
                    if (target == "/files" && !head.toLower().contains("\r\nauthorization:")) {
                        const QByteArray body = R"({"error":"unauthorized"})";
                        socket->write("HTTP/1.1 401 Unauthorized\r\nContent-Type: "
                                      "application/json\r\nContent-Length: " +
                                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                      body);
                        socket->disconnectFromHost();
                        return;
                    }
                    const qint64 size = target.mid(10).toLongLong();
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        QByteArray::number(size) + "\r\nConnection: close\r\n\r\n");
                    auto offset = std::make_shared<qint64>(0);
                    auto body = std::make_shared<QByteArray>(pattern(size));
                    auto feed = [socket, offset, body] {
                        while (*offset < body->size() && socket->bytesToWrite() < 1024 * 1024) {
                            const QByteArray piece = body->mid(*offset, 256 * 1024);
                            socket->write(piece);
                            *offset += piece.size();
                        }
                        if (*offset == body->size() && socket->bytesToWrite() == 0)
                            socket->disconnectFromHost();
                    };
                    connect(socket, &QTcpSocket::bytesWritten, socket, feed);
                    feed();
                });
            }
        });
    }
};

} // namespace

class RelayServerTest : public QObject {
    Q_OBJECT
    QNetworkAccessManager net;

    QNetworkReply *get(const RelayProcess &relay, const QString &path) {
        return net.get(QNetworkRequest(QUrl(relay.base() + path)));
    }
    static void finish(QNetworkReply *reply) { QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000); }
    static int status(QNetworkReply *reply) {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

private slots:
    void forwardsRequestAndStreamsAnswer() {
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        const QByteArray answer = R"({"token":"abc123def456"})";
        host.onRequest = [&](const QJsonObject &req) {
            host.head(ridOf(req), 201,
                      {{"content-type", "application/json"},
                       {"content-length", QString::number(answer.size())},
                       {"x-extra", "dropped"}});
            host.chunk(ridOf(req), answer.left(9));
        };

        const QByteArray body("{\"pin\":\"123456\"}\x00\xff", 18);
        QNetworkRequest request(
            QUrl(relay.base() + QStringLiteral("/h/") + hostId + QStringLiteral("/pair?x=1&y=%20")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer 0123456789abcdef01234567");
        QNetworkReply *reply = net.post(request, body);
        QByteArray received;
        connect(reply, &QNetworkReply::readyRead, this, [&] { received += reply->readAll(); });

        // The first slice reaches the client while the host is still holding back the rest.
        QTRY_COMPARE(received, QByteArray(R"({"token":)"));
        QVERIFY(!reply->isFinished());
        const QJsonObject req = host.requests().value(0);
        QCOMPARE(req.value(QLatin1String("method")).toString(), QStringLiteral("POST"));
        QCOMPARE(req.value(QLatin1String("path")).toString(), QStringLiteral("/pair?x=1&y=%20"));
        QCOMPARE(QByteArray::fromBase64(req.value(QLatin1String("body")).toString().toLatin1()), body);
        const QJsonObject headers = req.value(QLatin1String("headers")).toObject();
        QStringList names;
        for (auto it = headers.begin(); it != headers.end(); ++it)
            names.append(it.key().toLower());
        QVERIFY(names.contains(QStringLiteral("authorization")));
        QVERIFY(names.contains(QStringLiteral("content-type")));
        QVERIFY(!names.contains(QStringLiteral("host")));
        QVERIFY(!names.contains(QStringLiteral("content-length")));

        host.chunk(ridOf(req), answer.mid(9));
        host.end(ridOf(req));
        finish(reply);
        received += reply->readAll();
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(status(reply), 201);
        QCOMPARE(received, answer);
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
                 QStringLiteral("application/json"));
        QVERIFY(!reply->hasRawHeader("x-extra"));

        // Keys and tokens never reach the relay's log.
        for (const QByteArray &secret : {keyA.toUtf8(), QByteArray("0123456789abcdef01234567")})
            QVERIFY(!relay.log().contains(secret));
    }

    void answerWithoutLengthAndPathDefaults() {
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        const QByteArray big = pattern(3 * 1024 * 1024 + 17);
        host.onRequest = [&](const QJsonObject &req) {
            host.head(ridOf(req), 200, {{"content-type", "application/octet-stream"}});
            for (qsizetype at = 0; at < big.size(); at += 65536)
                host.chunk(ridOf(req), big.mid(at, 65536));
            host.end(ridOf(req));
        };
        QNetworkReply *reply = get(relay, QStringLiteral("/h/") + hostId);
        finish(reply);
        QCOMPARE(status(reply), 200);
        QCOMPARE(reply->readAll(), big);
        QCOMPARE(host.requests().value(0).value(QLatin1String("path")).toString(), QStringLiteral("/"));
        QCOMPARE(host.requests().value(0).value(QLatin1String("method")).toString(), QStringLiteral("GET"));
    }

    void failuresReachTheClient_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("hostDoes");
        QTest::addColumn<int>("expected");
        QTest::newRow("no such host") << "/h/ffffffff/files"
                                      << "answer" << 502;
        QTest::newRow("err before head") << "/h/1a2b3c4d/files"
                                         << "err" << 502;
        QTest::newRow("no head in time") << "/h/1a2b3c4d/files"
                                         << "nothing" << 504;
        QTest::newRow("not a relay path") << "/files"
                                          << "answer" << 404;
    }
    void failuresReachTheClient() {
        QFETCH(QString, path);
        QFETCH(QString, hostDoes);
        QFETCH(int, expected);
        RelayProcess relay({QStringLiteral("--head-timeout"), QStringLiteral("1")});
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        if (hostDoes == QLatin1String("answer"))
            answerOk(host);
        else if (hostDoes == QLatin1String("err"))
            host.onRequest = [&](const QJsonObject &req) {
                host.send({{"t", "err"}, {"rid", ridOf(req)}, {"msg", "Connection refused"}});
            };
        QNetworkReply *reply = get(relay, path);
        finish(reply);
        QCOMPARE(status(reply), expected);
        if (hostDoes == QLatin1String("nothing")) // the host is told to stop working on it
            QTRY_COMPARE(host.ofKind(QStringLiteral("abort")).size(), 1);
    }

    void tooManyRequestsPerHostAre503() {
        RelayProcess relay({QStringLiteral("--max-requests-per-host"), QStringLiteral("1")});
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        QNetworkReply *held = get(relay, QStringLiteral("/h/") + hostId + QStringLiteral("/slow"));
        QTRY_COMPARE(host.requests().size(), 1);
        QNetworkReply *second = get(relay, QStringLiteral("/h/") + hostId + QStringLiteral("/fast"));
        finish(second);
        QCOMPARE(status(second), 503);
        answerOk(host);
        host.onRequest(host.requests().first());
        finish(held);
        QCOMPARE(status(held), 200);
    }

    void oversizedBodyIs413() {
        RelayProcess relay({QStringLiteral("--max-body-bytes"), QString::number(1024 * 1024)});
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        answerOk(host);
        QNetworkRequest request(
            QUrl(relay.base() + QStringLiteral("/h/") + hostId + QStringLiteral("/pair")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        QNetworkReply *reply = net.post(request, QByteArray(1024 * 1024 + 1, 'x'));
        finish(reply);
        QCOMPARE(status(reply), 413);
        QVERIFY(host.requests().isEmpty());

        const QByteArray fits(1024 * 1024, 'y');
        QNetworkReply *accepted = net.post(request, fits);
        finish(accepted);
        QCOMPARE(status(accepted), 200);
        QCOMPARE(QByteArray::fromBase64(
                     host.requests().value(0).value(QLatin1String("body")).toString().toLatin1()),
                 fits);
    }

    void clientGoingAwayAbortsTheRequest_data() {
        QTest::addColumn<bool>("headSent");
        QTest::newRow("while waiting for the answer") << false;
        QTest::newRow("while the answer streams") << true;
    }
    void clientGoingAwayAbortsTheRequest() {
        QFETCH(bool, headSent);
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        host.onRequest = [&](const QJsonObject &req) {
            if (!headSent)
                return;
            host.head(ridOf(req), 200, {{"content-length", "1000000"}});
            host.chunk(ridOf(req), QByteArray(1000, 'z'));
        };
        QNetworkReply *reply = get(relay, QStringLiteral("/h/") + hostId + QStringLiteral("/download/x"));
        if (headSent)
            QTRY_VERIFY(reply->bytesAvailable() > 0);
        else
            QTRY_COMPARE(host.requests().size(), 1);
        reply->abort();
        QTRY_COMPARE(host.ofKind(QStringLiteral("abort")).size(), 1);
        QCOMPARE(ridOf(host.ofKind(QStringLiteral("abort")).first()), ridOf(host.requests().first()));
        // Late messages for the aborted request are dropped and the tunnel goes on serving.
        host.end(ridOf(host.requests().first()));
        answerOk(host);
        QNetworkReply *next = get(relay, QStringLiteral("/h/") + hostId + QStringLiteral("/files"));
        finish(next);
        QCOMPARE(status(next), 200);
    }

    void connectionsPerAddressAreCapped() {
        RelayProcess relay({QStringLiteral("--max-connections-per-address"), QStringLiteral("2")});
        QVERIFY(relay.start());
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 3; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, quint16(relay.port));
            QVERIFY(sockets.back()->waitForConnected(5000));
        }
        // The third is closed at once; the first two stay usable.
        QTRY_COMPARE(sockets[2]->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(sockets[0]->state(), QAbstractSocket::ConnectedState);
        sockets[0]->write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY((answer += sockets[0]->readAll()).startsWith("HTTP/1.1 200"));
        sockets.clear();
        QNetworkReply *reply = get(relay, QStringLiteral("/healthz"));
        finish(reply);
        QCOMPARE(status(reply), 200);
    }

    void slowClientHoldsBackItsHost() {
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        const qint64 size = 48ll * 1024 * 1024;
        host.onRequest = [&](const QJsonObject &req) {
            host.head(ridOf(req), 200, {{"content-length", QString::number(size)}});
            const QByteArray slice = pattern(65536);
            for (qint64 at = 0; at < size; at += slice.size())
                host.chunk(ridOf(req), slice);
            host.end(ridOf(req));
        };
        QNetworkReply *reply = get(relay, QStringLiteral("/h/") + hostId + QStringLiteral("/download/big"));
        reply->setReadBufferSize(64 * 1024);
        QTRY_VERIFY(reply->bytesAvailable() > 0);
        // With the client not reading, the relay stops reading the host: most of the answer stays queued
        // on the host's side instead of in the relay.
        QTest::qWait(1500);
        QVERIFY2(host.socket.bytesToWrite() > size / 2,
                 qPrintable(QString::number(host.socket.bytesToWrite())));

        qint64 total = 0;
        bool same = true;
        const QByteArray slice = pattern(65536);
        auto drain = [&] {
            const QByteArray data = reply->readAll();
            for (qsizetype i = 0; i < data.size(); ++i)
                same = same && data[i] == slice[(total + i) % slice.size()];
            total += data.size();
        };
        connect(reply, &QNetworkReply::readyRead, this, drain);
        drain();
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 60000);
        drain();
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(total, size);
        QVERIFY(same);
    }

    void hostIdBelongsToItsFirstKey() {
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("bindings.sqlite"));
        {
            RelayProcess relay({}, data);
            QVERIFY(relay.start());
            FakeHost first;
            QVERIFY(first.open(relay, hostId, keyA));
            answerOk(first);
            FakeHost intruder;
            QVERIFY(!intruder.open(relay, hostId, keyB));
            QVERIFY(intruder.socket.errorString().contains(QLatin1String("403")));
            QNetworkReply *reply = get(relay, QStringLiteral("/h/") + hostId + QStringLiteral("/files"));
            finish(reply);
            QCOMPARE(status(reply), 200);
            QCOMPARE(first.requests().size(), 1);
            QVERIFY(!relay.log().contains(keyB.toUtf8()));
        }
        // The binding outlives the relay process.
        RelayProcess again({}, data);
        QVERIFY(again.start());
        FakeHost intruder;
        QVERIFY(!intruder.open(again, hostId, keyB));
        FakeHost owner;
        QVERIFY(owner.open(again, hostId, keyA));
        FakeHost other;
        QVERIFY(other.open(again, QStringLiteral("99887766"), keyB));
    }

    void rightKeyReplacesTheOldConnection() {
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost old;
        QVERIFY(old.open(relay, hostId, keyA));
        answerOk(old);
        QSignalSpy oldClosed(&old.socket, &QWebSocket::disconnected);
        FakeHost fresh;
        QVERIFY(fresh.open(relay, hostId, keyA));
        answerOk(fresh);
        QTRY_COMPARE(oldClosed.size(), 1);
        QNetworkReply *reply = get(relay, QStringLiteral("/h/") + hostId + QStringLiteral("/files"));
        finish(reply);
        QCOMPARE(status(reply), 200);
        QCOMPARE(fresh.requests().size(), 1);
        QVERIFY(old.requests().isEmpty());

        // Once the host is gone its clients learn so.
        fresh.socket.close();
        QTRY_VERIFY(fresh.socket.state() == QAbstractSocket::UnconnectedState);
        int last = 0;
        for (int i = 0; i < 50 && last != 502; ++i) {
            QNetworkReply *offline = get(relay, QStringLiteral("/h/") + hostId + QStringLiteral("/files"));
            QSignalSpy done(offline, &QNetworkReply::finished);
            QVERIFY(done.wait(20000));
            last = status(offline);
        }
        QCOMPARE(last, 502);
    }

    void tunnelClientServesThroughTheRelay() {
        RelayProcess relay({QStringLiteral("--secret"), QStringLiteral("s3cret")});
        QVERIFY(relay.start());
        CannedHttp local;
        const int localPort = local.server.serverPort();
        RelayClient tunnel(hostId, keyA, [localPort] { return localPort; });
        waitFor(tunnel.start(relay.base() + QStringLiteral("/"), QStringLiteral("s3cret")));
        QCOMPARE(tunnel.status(), RelayStatus::connected);

        const qint64 size = 5 * 1024 * 1024 + 3;
        QNetworkReply *download = get(relay, QStringLiteral("/h/%1/download/%2").arg(hostId).arg(size));
        QNetworkReply *unauthorized = get(relay, QStringLiteral("/h/%1/files").arg(hostId));
        finish(download);
        finish(unauthorized);
        QCOMPARE(status(download), 200);
        QCOMPARE(download->header(QNetworkRequest::ContentLengthHeader).toLongLong(), size);
        QCOMPARE(download->readAll(), pattern(size));
        QCOMPARE(status(unauthorized), 401);
        QCOMPARE(unauthorized->readAll(), QByteArray(R"({"error":"unauthorized"})"));

        // Another device claiming the same id is refused and leaves the tunnel alone.
        RelayClient impostor(hostId, keyB, [] { return 0; });
        waitFor(impostor.start(relay.base(), QStringLiteral("s3cret")));
        QCOMPARE(impostor.status(), RelayStatus::connecting);
        impostor.dispose();
        QCOMPARE(tunnel.status(), RelayStatus::connected);
        QNetworkReply *again = get(relay, QStringLiteral("/h/%1/download/10").arg(hostId));
        finish(again);
        QCOMPARE(status(again), 200);

        waitFor(tunnel.stop());
        QCOMPARE(tunnel.status(), RelayStatus::disconnected);
        int last = 0;
        for (int i = 0; i < 50 && last != 502; ++i) {
            QNetworkReply *offline = get(relay, QStringLiteral("/h/%1/download/10").arg(hostId));
            QSignalSpy done(offline, &QNetworkReply::finished);
            QVERIFY(done.wait(20000));
            last = status(offline);
        }
        QCOMPARE(last, 502);
    }

    void secretIsRequiredWhenSet_data() {
        QTest::addColumn<QString>("presented");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("none") << QString() << false;
        QTest::newRow("wrong") << QStringLiteral("guess") << false;
        QTest::newRow("longer") << QStringLiteral("s3cret-s3cret") << false;
        QTest::newRow("right") << QStringLiteral("s3cret") << true;
    }
    void secretIsRequiredWhenSet() {
        QFETCH(QString, presented);
        QFETCH(bool, accepted);
        RelayProcess relay({QStringLiteral("--secret"), QStringLiteral("s3cret")});
        QVERIFY(relay.start());
        FakeHost host;
        QCOMPARE(host.open(relay, hostId, keyA, presented), accepted);
        if (!accepted)
            QVERIFY(host.socket.errorString().contains(QLatin1String("401")));
        QVERIFY(!relay.log().contains("s3cret"));
    }
};

QTEST_GUILESS_MAIN(RelayServerTest)
#include "test_relay_server.moc"
