#include "relay_fixtures.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

using protocol::RouteId;

// Runs in a forked child: its own network namespace with fd00:5:5:5::/64 and fd00:5:5:6::/64 local, the
// relay limited to 3 connections per address, then 4 connections from one /64 and 1 from the other.
// 0 when the fourth of the first block is closed and the other block's stays; otherwise the failed step.
static int ipv6BlockProbe() {
    if (unshare(CLONE_NEWNET) != 0)
        return 10;
    // Addresses of a local route may be bound once this namespace allows binding non-local ones.
    if (system("ip link set lo up && ip -6 route add local fd00:5:5:5::/64 dev lo && "
               "ip -6 route add local fd00:5:5:6::/64 dev lo && "
               "echo 1 > /proc/sys/net/ipv6/ip_nonlocal_bind") != 0)
        return 11;
    int out[2];
    if (pipe(out) != 0)
        return 12;
    const pid_t relay = fork();
    if (relay == 0) {
        dup2(out[1], 1);
        execl(SENDWICK_RELAY_BINARY, SENDWICK_RELAY_BINARY, "--address", "fd00:5:5:5::1", "--port", "0",
              "--data", ":memory:", "--threads", "1", "--max-connections-per-address", "3",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
        line += c;
    const auto colon = line.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    int result = port > 0 ? 0 : 13;
    std::vector<int> sockets;
    // A connection from `from`, its request head left unfinished; whether the relay closed it.
    const auto closedByRelay = [&](const char *from) {
        const int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockets.push_back(fd);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        inet_pton(AF_INET6, from, &local.sin6_addr);
        sockaddr_in6 remote{};
        remote.sin6_family = AF_INET6;
        remote.sin6_port = htons(std::uint16_t(port));
        inet_pton(AF_INET6, "fd00:5:5:5::1", &remote.sin6_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0)
            return true;
        const QByteArray head =
            testWire::requestLine("GET", testWire::bytes(protocol::relay::healthPath)) + "Host: x\r\n";
        if (write(fd, head.constData(), size_t(head.size())) < 0)
            return true;
        pollfd watch{fd, POLLIN, 0};
        char byte = 0;
        return poll(&watch, 1, 500) == 1 && read(fd, &byte, 1) <= 0;
    };
    for (const char *from : {"fd00:5:5:5::a", "fd00:5:5:5::b", "fd00:5:5:5::c"})
        if (result == 0 && closedByRelay(from))
            result = 14;
    if (result == 0 && !closedByRelay("fd00:5:5:5::d"))
        result = 15;
    if (result == 0 && closedByRelay("fd00:5:5:6::a"))
        result = 16;
    for (const int fd : sockets)
        close(fd);
    kill(relay, SIGKILL);
    waitpid(relay, nullptr, 0);
    return result;
}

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
    // CPU time (ns) each thread of a process has run for, by thread id.
    static QHash<QString, qint64> threadCpu(qint64 pid) {
        QHash<QString, qint64> out;
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
            if (stat.open(QIODevice::ReadOnly))
                out[tid] = stat.readAll().split(' ').value(0).toLongLong();
        }
        return out;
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
        QNetworkRequest request(QUrl(
            relay.base() + (testWire::relayPathText(hostId, RouteId::pair) + QStringLiteral("?x=1&y=%20"))));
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
        QCOMPARE(req.value(QLatin1String("path")).toString(),
                 (testWire::pathText(RouteId::pair) + QStringLiteral("?x=1&y=%20")));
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
        QNetworkReply *reply = get(relay, testWire::relayBaseText(hostId));
        finish(reply);
        QCOMPARE(status(reply), 200);
        QCOMPARE(reply->readAll(), big);
        QCOMPARE(host.requests().value(0).value(QLatin1String("path")).toString(), QStringLiteral("/"));
        QCOMPARE(host.requests().value(0).value(QLatin1String("method")).toString(), QStringLiteral("GET"));
    }

    // "answer": the host answers every request; "err": it reports each as failed; anything else: it stays
    // silent.
    static void behave(FakeHost &host, const QString &hostDoes) {
        if (hostDoes == QLatin1String("answer"))
            answerOk(host);
        else if (hostDoes == QLatin1String("err"))
            host.onRequest = [&host](const QJsonObject &req) {
                host.send({{"t", "err"}, {"rid", ridOf(req)}, {"msg", "Connection refused"}});
            };
    }

    void failuresReachTheClient_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("hostDoes");
        QTest::addColumn<int>("expected");
        QTest::newRow("no such host")
            << testWire::relayPathText(QStringLiteral("ffffffff"), RouteId::files) << "answer" << 502;
        QTest::newRow("err before head")
            << testWire::relayPathText(QStringLiteral("1a2b3c4d"), RouteId::files) << "err" << 502;
        QTest::newRow("no head in time")
            << testWire::relayPathText(QStringLiteral("1a2b3c4d"), RouteId::files) << "nothing" << 504;
        QTest::newRow("not a relay path") << testWire::pathText(RouteId::files) << "answer" << 404;
    }
    void failuresReachTheClient() {
        QFETCH(QString, path);
        QFETCH(QString, hostDoes);
        QFETCH(int, expected);
        RelayProcess relay({QStringLiteral("--head-timeout"), QStringLiteral("1")});
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        behave(host, hostDoes);
        QNetworkReply *reply = get(relay, path);
        finish(reply);
        QCOMPARE(status(reply), expected);
        if (hostDoes == QLatin1String("nothing")) // the host is told to stop working on it
            QTRY_COMPARE(host.ofKind(QStringLiteral("abort")).size(), 1);
    }

    // An answer of the relay's own to HEAD has headers only: a body after it would be read as the start of
    // the next answer on the same connection.
    void ownAnswersToHeadHaveNoBody_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("hostDoes");
        QTest::addColumn<int>("expected");
        QTest::newRow("health check") << testWire::bytes(protocol::relay::healthPath) << "answer" << 200;
        QTest::newRow("unknown path") << QByteArray("/nowhere") << "answer" << 404;
        QTest::newRow("host offline") << testWire::relayPath("ffffffff", RouteId::files) << "answer" << 502;
        QTest::newRow("err before head") << testWire::relayPath("1a2b3c4d", RouteId::files) << "err" << 502;
        QTest::newRow("no head in time")
            << testWire::relayPath("1a2b3c4d", RouteId::files) << "nothing" << 504;
    }
    void ownAnswersToHeadHaveNoBody() {
        QFETCH(QByteArray, target);
        QFETCH(QString, hostDoes);
        QFETCH(int, expected);
        RelayProcess relay({QStringLiteral("--head-timeout"), QStringLiteral("1")});
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = true;
        QVERIFY(host.open(relay, hostId, keyA));
        behave(host, hostDoes);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(relay.port));
        QVERIFY(socket.waitForConnected(5000));
        socket.write("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).contains("\r\n\r\n"), 10000);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(expected)), answer.constData());
        // The next request on the connection gets its own answer, with nothing left over before it.
        socket.write(testWire::requestLine("GET", testWire::bytes(protocol::relay::healthPath)) +
                     "Host: x\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).count("\r\n\r\n") >= 2, 10000);
        const QByteArray rest = answer.mid(answer.indexOf("\r\n\r\n") + 4);
        QVERIFY2(rest.startsWith("HTTP/1.1 200"), answer.constData());
    }

    void tooManyRequestsPerHostAre503() {
        RelayProcess relay({QStringLiteral("--max-requests-per-host"), QStringLiteral("1")});
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        QNetworkReply *held = get(relay, testWire::relayBaseText(hostId) + QStringLiteral("/slow"));
        QTRY_COMPARE(host.requests().size(), 1);
        QNetworkReply *second = get(relay, testWire::relayBaseText(hostId) + QStringLiteral("/fast"));
        finish(second);
        QCOMPARE(status(second), 503);
        answerOk(host);
        host.onRequest(host.requests().first());
        finish(held);
        QCOMPARE(status(held), 200);
    }

    // A client connection from `address` (a loopback address other than 127.0.0.1 stands for another
    // client).
    static std::unique_ptr<QTcpSocket> connectFrom(const RelayProcess &relay, const char *address) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(QLatin1String(address)));
        socket->connectToHost(QHostAddress::LocalHost, quint16(relay.port));
        if (!socket->waitForConnected(5000))
            return nullptr;
        return socket;
    }
    static QByteArray readHead(QTcpSocket &socket) {
        QByteArray answer;
        QElapsedTimer clock;
        clock.start();
        while (!answer.contains("\r\n\r\n") && socket.state() == QAbstractSocket::ConnectedState &&
               clock.elapsed() < 10000) {
            QTest::qWait(5);
            answer += socket.readAll();
        }
        return answer;
    }

    // The host API takes no body above 64 KiB: a larger declared length is refused before any of it is
    // sent, and one client address can't hold all of a host's request slots.
    void oneClientCannotTakeAllOfAHostsSlots() {
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = true;
        QVERIFY(host.open(relay, hostId, keyA));

        auto big = connectFrom(relay, "127.0.0.1");
        QVERIFY(big);
        big->write(testWire::requestLine("POST", testWire::relayPath(hostId.toUtf8(), RouteId::pair)) +
                   "Host: x\r\nContent-Length: " + QByteArray::number(64 * 1024 + 1) + "\r\n\r\n");
        QVERIFY(readHead(*big).startsWith("HTTP/1.1 413"));

        // Requests the host doesn't answer yet: the ninth from the same client is turned away.
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < 8; ++i) {
            held.push_back(connectFrom(relay, "127.0.0.1"));
            QVERIFY(held.back());
            held.back()->write(
                testWire::requestLine("GET", testWire::relayPath(hostId.toUtf8(), RouteId::files)) +
                "Host: x\r\n\r\n");
        }
        QTRY_COMPARE(host.requests().size(), 8);
        auto ninth = connectFrom(relay, "127.0.0.1");
        QVERIFY(ninth);
        ninth->write(testWire::requestLine("GET", testWire::relayPath(hostId.toUtf8(), RouteId::files)) +
                     "Host: x\r\n\r\n");
        QVERIFY(readHead(*ninth).startsWith("HTTP/1.1 503"));
        // Another client still gets through.
        answerOk(host);
        auto other = connectFrom(relay, "127.0.0.2");
        QVERIFY(other);
        other->write(testWire::requestLine("GET", testWire::relayPath(hostId.toUtf8(), RouteId::files)) +
                     "Host: x\r\n\r\n");
        QVERIFY(readHead(*other).startsWith("HTTP/1.1 200"));
    }

    // Connections that never finish their request head, or idle tunnels, can't fill the budget for the
    // clients of connected hosts and for /healthz.
    void idleConnectionsLeaveRoomForRequests_data() {
        QTest::addColumn<bool>("tunnels");
        QTest::newRow("unfinished heads") << false;
        QTest::newRow("idle tunnels") << true;
    }
    void idleConnectionsLeaveRoomForRequests() {
        QFETCH(bool, tunnels);
        RelayProcess relay({QStringLiteral("--memory-budget"), QString::number(2 * 1024 * 1024)});
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = true;
        QVERIFY(host.open(relay, hostId, keyA));
        answerOk(host);

        std::vector<std::unique_ptr<QTcpSocket>> idle;
        std::vector<std::unique_ptr<FakeHost>> idleHosts;
        if (tunnels) {
            // Until the relay takes no more.
            for (int i = 0; i < 40; ++i) {
                idleHosts.push_back(std::make_unique<FakeHost>());
                if (!idleHosts.back()->open(relay, QStringLiteral("a0a0a0%1").arg(i, 2, 10, QLatin1Char('0')),
                                            keyB, {}))
                    break;
            }
            QVERIFY(idleHosts.size() < 40);
        } else {
            // From a few addresses, each below its connection limit.
            for (int i = 0; i < 200; ++i) {
                const QByteArray address = "127.0.1." + QByteArray::number(i / 50 + 1);
                idle.push_back(connectFrom(relay, address.constData()));
                QVERIFY(idle.back());
                idle.back()->write(
                    testWire::requestLine("GET", testWire::bytes(protocol::relay::healthPath)) +
                    "Host: x\r\nX-Pad: ");
            }
            QTest::qWait(100);
        }
        auto health = connectFrom(relay, "127.0.0.2");
        QVERIFY(health);
        health->write(testWire::requestLine("GET", testWire::bytes(protocol::relay::healthPath)) +
                      "Host: x\r\n\r\n");
        QVERIFY(readHead(*health).startsWith("HTTP/1.1 200"));
        auto client = connectFrom(relay, "127.0.0.3");
        QVERIFY(client);
        client->write(testWire::requestLine("GET", testWire::relayPath(hostId.toUtf8(), RouteId::files)) +
                      "Host: x\r\n\r\n");
        QVERIFY(readHead(*client).startsWith("HTTP/1.1 200"));
    }

    // A host sending a flood of pings or small messages has its tunnel closed rather than keep the
    // relay busy.
    void messageFloodClosesTheTunnel_data() {
        QTest::addColumn<bool>("pings");
        QTest::newRow("pings") << true;
        QTest::newRow("small messages") << false;
    }
    void messageFloodClosesTheTunnel() {
        QFETCH(bool, pings);
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        QSignalSpy closed(&host.socket, &QWebSocket::disconnected);
        for (int i = 0; i < 20000 && host.socket.state() == QAbstractSocket::ConnectedState; ++i) {
            if (pings)
                host.socket.ping();
            else
                host.end(1);
            if (i % 1000 == 0)
                QTest::qWait(1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!closed.isEmpty(), 10000);
        QCOMPARE(host.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    }

    void oversizedBodyIs413() {
        RelayProcess relay({QStringLiteral("--max-body-bytes"), QString::number(1024 * 1024)});
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        answerOk(host);
        QNetworkRequest request(QUrl(relay.base() + testWire::relayPathText(hostId, RouteId::pair)));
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
        QNetworkReply *reply =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("x")));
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
        QNetworkReply *next = get(relay, testWire::relayPathText(hostId, RouteId::files));
        finish(next);
        QCOMPARE(status(next), 200);
    }

    // A host's tunnel and the sessions of its clients share one thread: no message of theirs has to
    // cross to another thread, however many the relay runs.
    void tunnelAndItsClientsShareAThread() {
        RelayProcess relay({QStringLiteral("--threads"), QStringLiteral("4")});
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = true;
        QVERIFY(host.open(relay, hostId, keyA));
        answerOk(host);
        const auto before = threadCpu(relay.pid());
        // Several connections, so they are accepted onto different threads and each handed over; each
        // sends its requests at once, one after the other on the connection.
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        QList<QByteArray> answers(4);
        const QByteArray request =
            testWire::requestLine("GET", testWire::relayPath(hostId.toUtf8(), RouteId::files)) +
            "Host: x\r\n\r\n";
        for (int connection = 0; connection < 4; ++connection) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, quint16(relay.port));
            QVERIFY(clients.back()->waitForConnected(5000));
            clients.back()->write(request.repeated(100));
        }
        for (int connection = 0; connection < 4; ++connection) {
            QByteArray &answer = answers[connection];
            QTRY_COMPARE_WITH_TIMEOUT((answer += clients[connection]->readAll()).count(R"(HTTP/1.1 200 OK)"),
                                      100, 20000);
        }
        const auto after = threadCpu(relay.pid());
        qint64 total = 0, busiest = 0;
        for (auto it = after.begin(); it != after.end(); ++it) {
            const qint64 spent = it.value() - before.value(it.key());
            total += spent;
            busiest = std::max(busiest, spent);
        }
        QVERIFY(total > 0);
        QVERIFY2(busiest >= total * 8 / 10,
                 qPrintable(QStringLiteral("busiest thread %1 of %2 ns").arg(busiest).arg(total)));
    }

    // An IPv6 client holds a whole /64: its connections count together against the per-address limit,
    // while another /64 has its own. In a network namespace of the test's own, where both blocks are
    // local; the child process works with plain sockets only.
    void ipv6ConnectionsCountPerBlock() {
        if (geteuid() != 0)
            QSKIP("a network namespace needs root");
        const pid_t child = fork();
        if (child == 0)
            _exit(ipv6BlockProbe());
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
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
        sockets[0]->write(testWire::requestLine("GET", testWire::bytes(protocol::relay::healthPath)) +
                          "Host: x\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY((answer += sockets[0]->readAll()).startsWith("HTTP/1.1 200"));
        sockets.clear();
        QNetworkReply *reply = get(relay, testWire::text(protocol::relay::healthPath));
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
        QNetworkReply *reply =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("big")));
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
            QNetworkReply *reply = get(relay, testWire::relayPathText(hostId, RouteId::files));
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
        QNetworkReply *reply = get(relay, testWire::relayPathText(hostId, RouteId::files));
        finish(reply);
        QCOMPARE(status(reply), 200);
        QCOMPARE(fresh.requests().size(), 1);
        QVERIFY(old.requests().isEmpty());

        // Once the host is gone its clients learn so.
        fresh.socket.close();
        QTRY_VERIFY(fresh.socket.state() == QAbstractSocket::UnconnectedState);
        int last = 0;
        for (int i = 0; i < 50 && last != 502; ++i) {
            QNetworkReply *offline = get(relay, testWire::relayPathText(hostId, RouteId::files));
            QSignalSpy done(offline, &QNetworkReply::finished);
            QVERIFY(done.wait(20000));
            last = status(offline);
        }
        QCOMPARE(last, 502);
    }

    // A request's body is not read before the relay knows where it goes, so headers announcing a large
    // body get their answer without the body ever being sent.
    void bodiesAreNotReadBeforeTheRouteAndHost_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("expected");
        QTest::newRow("health check") << testWire::bytes(protocol::relay::healthPath) << 200;
        QTest::newRow("unknown path") << QByteArray("/nowhere") << 404;
        QTest::newRow("host offline") << testWire::relayPath("ffffffff", RouteId::pair) << 502;
        QTest::newRow("over the plain tunnel's limit")
            << testWire::relayPath("1a2b3c4d", RouteId::pair) << 413;
    }
    void bodiesAreNotReadBeforeTheRouteAndHost() {
        QFETCH(QByteArray, target);
        QFETCH(int, expected);
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        answerOk(host);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(relay.port));
        QVERIFY(socket.waitForConnected(5000));
        socket.write("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll()).contains("\r\n\r\n"), 10000);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(expected)), answer.constData());
        QVERIFY(host.requests().isEmpty());
    }

    void memoryBudgetTurnsRequestsAway() {
        // Room for one plain-tunnel request and its connection, not for two.
        RelayProcess relay({QStringLiteral("--memory-budget"), QString::number(2 * 1024 * 1024)});
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        QNetworkReply *held = get(relay, testWire::relayBaseText(hostId) + QStringLiteral("/slow"));
        QTRY_COMPARE(host.requests().size(), 1);
        QNetworkReply *refused = get(relay, testWire::relayBaseText(hostId) + QStringLiteral("/fast"));
        finish(refused);
        QCOMPARE(status(refused), 503);
        answerOk(host);
        host.onRequest(host.requests().first());
        finish(held);
        QCOMPARE(status(held), 200);
        // What the finished request held is free again.
        QNetworkReply *after = get(relay, testWire::relayBaseText(hostId) + QStringLiteral("/fast"));
        finish(after);
        QCOMPARE(status(after), 200);
    }

    // A client that closes its connection as soon as its answer is complete, while the host's "end" is
    // still on its way: the relay must let the connection go at once rather than wait on it for a next
    // request until its idle time runs out, holding a descriptor and a share of the memory budget.
    void clientClosingAsItsAnswerEndsIsLetGo() {
        // All its clients share one address.
        RelayProcess relay({QStringLiteral("--max-requests-per-client"), QStringLiteral("32")});
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = true;
        QVERIFY(host.open(relay, hostId, keyA));
        const QByteArray body = "hello";
        QList<qint64> unended;
        host.onRequest = [&](const QJsonObject &req) {
            host.head(ridOf(req), 200, {{"content-length", QString::number(body.size())}});
            host.frame(testWire::dataFrameKind, ridOf(req), body);
            unended.append(ridOf(req));
        };
        const int idle = relay.openDescriptors();
        const QByteArray request =
            testWire::requestLine("GET", testWire::relayPath(hostId.toUtf8(), RouteId::files)) +
            "Host: relay\r\n\r\n";
        // Rounds of clients at once, so that ends and closes meet on the relay's threads.
        for (int round = 0; round < 20; ++round) {
            std::vector<std::unique_ptr<QTcpSocket>> clients;
            QHash<QTcpSocket *, QByteArray> received;
            for (int i = 0; i < 24; ++i) {
                auto client = std::make_unique<QTcpSocket>();
                client->connectToHost(QHostAddress::LocalHost, quint16(relay.port));
                QVERIFY(client->waitForConnected(5000));
                client->write(request);
                clients.push_back(std::move(client));
            }
            for (auto &client : clients)
                QTRY_VERIFY((received[client.get()] += client->readAll()).endsWith("\r\n\r\n" + body));
            QCOMPARE(unended.size(), qsizetype(clients.size()));
            // Each answer's end and its client's close reach the relay together, in either order.
            for (std::size_t i = 0; i < clients.size(); ++i) {
                host.end(unended.takeFirst());
                host.socket.flush();
                // A gap of a few to a few hundred microseconds between the two.
                QElapsedTimer gap;
                gap.start();
                while (gap.nsecsElapsed() < qint64(i * 10000 + round * 1000))
                    ;
                clients[i]->abort();
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(relay.openDescriptors() <= idle, 15000);
    }

    // A host that stops reading fills its tunnel's queue with request bodies; when its connection is then
    // lost, every request waiting for room in that queue must fail and let its client go.
    void requestsWaitingOnAStalledTunnelEndWithIt() {
        RelayProcess relay({QStringLiteral("--max-requests-per-host"), QStringLiteral("64")});
        QVERIFY(relay.start());
        const int idle = relay.openDescriptors();
        // The host: a WebSocket handshake by hand, then nothing more is read.
        QTcpSocket host;
        host.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        host.connectToHost(QHostAddress::LocalHost, quint16(relay.port));
        QVERIFY(host.waitForConnected(5000));
        host.write(testWire::requestLine("GET", testWire::tunnelTarget(hostId.toUtf8())) +
                   "Host: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                   "Sec-WebSocket-Protocol: " + testWire::tunnelProtocol() + "\r\n" +
                   testWire::hostKeyHeader() + ": " + keyA.toUtf8() + "\r\n\r\n");
        QByteArray handshake;
        QTRY_VERIFY((handshake += host.readAll()).contains("\r\n\r\n"));
        QVERIFY(handshake.startsWith("HTTP/1.1 101"));
        host.setReadBufferSize(1);

        const QByteArray body(1024 * 1024, 'u');
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 40; ++i) {
            auto client = std::make_unique<QTcpSocket>();
            client->connectToHost(QHostAddress::LocalHost, quint16(relay.port));
            QVERIFY(client->waitForConnected(5000));
            client->write(testWire::requestLine("POST", testWire::relayBase(hostId.toUtf8()) + "/upload") +
                          "Host: relay\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                          body);
            clients.push_back(std::move(client));
        }
        // Time for the bodies to fill the host's socket and the tunnel's queue behind it.
        QTest::qWait(2000);

        // The host's connection is lost.
        ::linger hard{1, 0};
        ::setsockopt(int(host.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        host.abort();
        for (auto &client : clients)
            QTRY_VERIFY_WITH_TIMEOUT(client->state() == QAbstractSocket::UnconnectedState ||
                                         client->peek(12).startsWith("HTTP/1.1 502"),
                                     20000);
        clients.clear();
        QTRY_VERIFY_WITH_TIMEOUT(relay.openDescriptors() <= idle, 15000);
    }

    void lateAnswerOfAReplacedConnectionIsDropped() {
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost old;
        QVERIFY(old.open(relay, hostId, keyA));
        QNetworkReply *pending =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("1")));
        QTRY_COMPARE(old.requests().size(), 1);
        const qint64 oldRid = ridOf(old.requests().first());

        FakeHost fresh;
        QVERIFY(fresh.open(relay, hostId, keyA));
        // The request left on the replaced connection fails instead of waiting for its time limit.
        finish(pending);
        QCOMPARE(status(pending), 502);

        // The host finishes the old answer on its new connection, as a reconnecting host does.
        fresh.onRequest = [&](const QJsonObject &req) {
            QVERIFY(ridOf(req) != oldRid);
            fresh.head(oldRid, 200, {{"content-length", "5"}});
            fresh.chunk(oldRid, "stale");
            fresh.end(oldRid);
            fresh.head(ridOf(req), 200, {{"content-length", "5"}});
            fresh.chunk(ridOf(req), "fresh");
            fresh.end(ridOf(req));
        };
        QNetworkReply *next =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("2")));
        finish(next);
        QCOMPARE(status(next), 200);
        QCOMPARE(next->readAll(), QByteArray("fresh"));
    }

    void extensionIsNegotiated_data() {
        QTest::addColumn<bool>("offered");
        QTest::newRow("host offers it") << true;
        QTest::newRow("plain host") << false;
    }
    void extensionIsNegotiated() {
        QFETCH(bool, offered);
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = offered;
        QVERIFY(host.open(relay, hostId, keyA));
        QCOMPARE(host.socket.subprotocol(),
                 offered ? testWire::text(protocol::tunnel::tunnelProtocol) : QString());
        const QByteArray answer = pattern(700 * 1024);
        host.onRequest = [&](const QJsonObject &req) {
            host.head(ridOf(req), 200, {{"content-length", QString::number(answer.size())}});
            if (offered) {
                host.frame(0x7f, ridOf(req), "a frame of a kind nobody knows");
                host.stream(ridOf(req), answer);
            } else {
                for (qsizetype at = 0; at < answer.size(); at += 65536)
                    host.chunk(ridOf(req), answer.mid(at, 65536));
                host.end(ridOf(req));
            }
        };
        QNetworkReply *reply =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("a")));
        finish(reply);
        QCOMPARE(status(reply), 200);
        QCOMPARE(reply->readAll(), answer);
        const QJsonObject req = host.requests().value(0);
        QCOMPARE(req.contains(QLatin1String("win")), offered);
        if (offered) {
            QCOMPARE(req.value(QLatin1String("win")).toInteger(), 262144);
            QVERIFY(!host.ofKind(QStringLiteral("win")).isEmpty());
        }
        QVERIFY(!req.contains(QLatin1String("body")));
        QVERIFY(!req.contains(QLatin1String("stream")));
    }

    void requestBodyStreamsAsFrames() {
        // Above the default, which is all the host API takes.
        RelayProcess relay({QStringLiteral("--max-body-bytes"), QString::number(16 * 1024 * 1024)});
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = true;
        QVERIFY(host.open(relay, hostId, keyA));
        bool ended = false;
        connect(&host.socket, &QWebSocket::textMessageReceived, this, [&](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.value(QLatin1String("t")) != QLatin1String("end"))
                return;
            ended = true;
            answerOk(host);
            host.onRequest(host.requests().first());
        });
        // Larger than a plain tunnel may take: under the extension it streams.
        const QByteArray body = pattern(3 * 1024 * 1024 + 5);
        QNetworkRequest request(QUrl(relay.base() + testWire::relayPathText(hostId, RouteId::pair)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        QNetworkReply *reply = net.post(request, body);
        finish(reply);
        QCOMPARE(status(reply), 200);
        QVERIFY(ended);
        const QJsonObject req = host.requests().value(0);
        QCOMPARE(req.value(QLatin1String("stream")).toBool(), true);
        QVERIFY(!req.contains(QLatin1String("body")));
        QCOMPARE(host.uploads.value(ridOf(req)), body);
        for (const QByteArray &frame : std::as_const(host.frames))
            QVERIFY(frame.size() <= 9 + 65536);
    }

    // A body that trickles in is cut off once it falls behind the minimum rate, which frees its request
    // slot for the host's other clients; a body sent at a normal pace still goes through.
    void tricklingBodyIsCutOff_data() {
        QTest::addColumn<bool>("extended");
        QTest::newRow("streamed to an extension host") << true;
        QTest::newRow("read whole for a plain host") << false;
    }
    void tricklingBodyIsCutOff() {
        QFETCH(bool, extended);
        RelayProcess relay({QStringLiteral("--max-requests-per-host"), QStringLiteral("1"),
                            QStringLiteral("--max-body-bytes"), QString::number(1024 * 1024),
                            QStringLiteral("--body-grace"), QStringLiteral("1"),
                            QStringLiteral("--min-body-rate"), QStringLiteral("65536")});
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = extended;
        QVERIFY(host.open(relay, hostId, keyA));
        answerOk(host);
        if (extended) {
            // A streamed body is answered once it has ended.
            const auto answer = host.onRequest;
            host.onRequest = nullptr;
            connect(&host.socket, &QWebSocket::textMessageReceived, this, [answer](const QString &text) {
                const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
                if (message.value(QLatin1String("t")) == QLatin1String("end"))
                    answer(message);
            });
        }

        QTcpSocket slow;
        slow.connectToHost(QHostAddress::LocalHost, quint16(relay.port));
        QVERIFY(slow.waitForConnected(5000));
        slow.write(testWire::requestLine("POST", testWire::relayPath(hostId.toLatin1(), RouteId::pair)) +
                   "Host: x\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Length: 100000\r\n\r\n");
        // About 500 bytes a second, far below the minimum rate.
        QTimer trickle;
        connect(&trickle, &QTimer::timeout, &slow, [&slow] {
            if (slow.state() == QAbstractSocket::ConnectedState)
                slow.write(QByteArray(50, 'x'));
        });
        trickle.start(100);
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT(
            (answer += slow.readAll(), slow.state() == QAbstractSocket::UnconnectedState), 20000);
        trickle.stop();
        QVERIFY2(!answer.startsWith("HTTP/1.1 200"), answer.constData());

        // The only request slot is free again.
        QNetworkRequest request(QUrl(relay.base() + testWire::relayPathText(hostId, RouteId::pair)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        const QByteArray body = pattern(512 * 1024);
        QNetworkReply *upload = net.post(request, body);
        finish(upload);
        QCOMPARE(status(upload), 200);
        const QJsonObject last = host.requests().constLast();
        if (extended)
            QCOMPARE(host.uploads.value(ridOf(last)), body);
        else
            QCOMPARE(QByteArray::fromBase64(last.value(QLatin1String("body")).toString().toLatin1()), body);
    }

    void slowClientDoesNotHoldBackOtherClients() {
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = true;
        QVERIFY(host.open(relay, hostId, keyA));
        const QByteArray big = pattern(48 * 1024 * 1024);
        const QByteArray small = pattern(2 * 1024 * 1024 + 1);
        host.onRequest = [&](const QJsonObject &req) {
            const QByteArray &body =
                req.value(QLatin1String("path")).toString().endsWith(QLatin1String("big")) ? big : small;
            host.head(ridOf(req), 200, {{"content-length", QString::number(body.size())}});
            host.stream(ridOf(req), body);
        };
        QNetworkReply *stalled =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("big")));
        stalled->setReadBufferSize(64 * 1024);
        QTRY_VERIFY(stalled->bytesAvailable() > 0);
        QNetworkReply *other =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("small")));
        QTRY_VERIFY_WITH_TIMEOUT(other->isFinished(), 30000);
        QCOMPARE(status(other), 200);
        QCOMPARE(other->readAll(), small);
        QVERIFY(!stalled->isFinished());
        // The host was held to the window: most of the stalled answer never left it.
        const qint64 stalledRid = ridOf(host.requests().first());
        QVERIFY(host.unsent.value(stalledRid).size() > big.size() / 2);
        stalled->abort();
        QTRY_COMPARE(host.ofKind(QStringLiteral("abort")).size(), 1);
    }

    void answerBeyondItsWindowFailsOnlyThatRequest() {
        RelayProcess relay({QStringLiteral("--answer-window"), QStringLiteral("65536")});
        QVERIFY(relay.start());
        FakeHost host;
        host.offerExtension = true;
        QVERIFY(host.open(relay, hostId, keyA));
        host.onRequest = [&](const QJsonObject &req) {
            host.head(ridOf(req), 200, {{"content-length", "10000000"}});
            // Ignores the window: after one byte, 65,535 more are allowed, not 65,536. One byte written
            // to the client is far below what earns a grant, so no grant can come in between.
            host.frame(testWire::dataFrameKind, ridOf(req), "!");
            host.frame(testWire::dataFrameKind, ridOf(req), QByteArray(65536, 'o'));
        };
        QNetworkReply *greedy =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("g")));
        finish(greedy);
        QVERIFY(greedy->error() != QNetworkReply::NoError);
        QTRY_COMPARE(host.ofKind(QStringLiteral("abort")).size(), 1);
        QCOMPARE(ridOf(host.ofKind(QStringLiteral("abort")).first()), ridOf(host.requests().first()));
        // The tunnel itself goes on.
        answerOk(host);
        QNetworkReply *next = get(relay, testWire::relayPathText(hostId, RouteId::files));
        finish(next);
        QCOMPARE(status(next), 200);
    }

    void forwardedAnswersCannotActAsTheRelaysPages() {
        RelayProcess relay;
        QVERIFY(relay.start());
        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        host.onRequest = [&](const QJsonObject &req) {
            host.head(ridOf(req), 200,
                      {{"content-type", "text/html"},
                       {"content-length", "21"},
                       {"set-cookie", "session=stolen"},
                       {"content-security-policy", "default-src *"}});
            host.chunk(ridOf(req), "<script>1</script>   ");
            host.end(ridOf(req));
        };
        QNetworkReply *reply =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("p")));
        finish(reply);
        QCOMPARE(status(reply), 200);
        QCOMPARE(reply->rawHeader("Content-Security-Policy"), QByteArray("sandbox"));
        QCOMPARE(reply->rawHeader("X-Content-Type-Options"), QByteArray("nosniff"));
        QVERIFY(!reply->hasRawHeader("Set-Cookie"));
    }

    void newIdsPerAddressAreLimited_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("thirdFrom");
        QTest::addColumn<bool>("thirdAccepted");
        const QStringList limit{QStringLiteral("--claims-per-hour"), QStringLiteral("2")};
        QTest::newRow("same address") << limit << QByteArray() << false;
        QTest::newRow("forwarded header of an untrusted peer") << limit << QByteArray("10.9.9.9") << false;
        QTest::newRow("another client behind a trusted proxy")
            << limit + QStringList{QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1")}
            << QByteArray("10.9.9.9") << true;
    }
    void newIdsPerAddressAreLimited() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, thirdFrom);
        QFETCH(bool, thirdAccepted);
        RelayProcess relay(args);
        QVERIFY(relay.start());
        FakeHost first, second, third;
        QVERIFY(first.open(relay, QStringLiteral("aaaa0001"), keyA, {}, "10.1.1.1"));
        QVERIFY(second.open(relay, QStringLiteral("aaaa0002"), keyA, {}, "10.1.1.1"));
        QCOMPARE(third.open(relay, QStringLiteral("aaaa0003"), keyA, {},
                            thirdFrom.isEmpty() ? "10.1.1.1" : thirdFrom),
                 thirdAccepted);
        if (!thirdAccepted)
            QVERIFY(third.socket.errorString().contains(QLatin1String("429")));
        // Ids already held are not new claims.
        FakeHost again;
        QVERIFY(again.open(relay, QStringLiteral("aaaa0001"), keyA, {}, "10.1.1.1"));
    }

    // A proxy adds its own X-Forwarded-For line after any the client wrote: only the last line counts.
    void forgedForwardedLinesAreIgnored() {
        RelayProcess relay({QStringLiteral("--claims-per-hour"), QStringLiteral("2"),
                            QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1")});
        QVERIFY(relay.start());
        QList<QByteArray> statuses;
        for (int i = 0; i < 3; ++i) {
            auto socket = connectFrom(relay, "127.0.0.1");
            QVERIFY(socket);
            socket->write(
                testWire::requestLine("GET", testWire::tunnelTarget("bbbb000" + QByteArray::number(i))) +
                "Host: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "X-Forwarded-For: 10.7.7." +
                QByteArray::number(i) + "\r\nX-Forwarded-For: 10.1.1.1\r\n" + testWire::hostKeyHeader() +
                ": " + keyA.toUtf8() + "\r\n\r\n");
            statuses.append(readHead(*socket).left(12));
        }
        QCOMPARE(statuses, (QList<QByteArray>{"HTTP/1.1 101", "HTTP/1.1 101", "HTTP/1.1 429"}));
        QVERIFY(!relay.log().contains("10.7.7."));
    }

    void unusableDataFileIsRefusedAtStart_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("damaged pages") << "pages";
        QTest::newRow("not a database") << "garbage";
        QTest::newRow("read-only folder") << "read-only";
    }
    void unusableDataFileIsRefusedAtStart() {
        QFETCH(QString, damage);
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("bindings.sqlite"));
        {
            RelayProcess relay({}, data);
            QVERIFY(relay.start());
            FakeHost host;
            QVERIFY(host.open(relay, hostId, keyA));
        }
        QFile file(data);
        if (damage == QLatin1String("pages")) {
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.size() >= 8192);
            file.seek(4096);
            file.write(QByteArray(2000, '\x5a'));
            file.close();
        } else if (damage == QLatin1String("garbage")) {
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QByteArray(8192, '\x42'));
            file.close();
        } else {
            if (!makeReadOnly(dir.path()))
                QSKIP("a read-only folder can't be made here");
        }
        RelayProcess relay({}, data);
        const bool started = relay.start();
        const int exitCode = relay.exitCode();
        if (damage == QLatin1String("read-only"))
            makeWritable(dir.path());
        QVERIFY(!started);
        QVERIFY(exitCode != 0);
        QVERIFY2(relay.log().contains("cannot use binding store"), relay.log().constData());
    }

    void optionsAreChecked_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("unknown option")
            << QStringList{QStringLiteral("--bogus")} << QByteArray("unknown option: --bogus");
        QTest::newRow("unknown option with value")
            << QStringList{QStringLiteral("--bogus=1")} << QByteArray("unknown option: --bogus=1");
        QTest::newRow("missing value") << QStringList{QStringLiteral("--claims-per-hour")}
                                       << QByteArray("missing value for --claims-per-hour");
        QTest::newRow("zero body rate") << QStringList{QStringLiteral("--min-body-rate"), QStringLiteral("0")}
                                        << QByteArray("invalid body rate: 0");
        QTest::newRow("bad proxy address")
            << QStringList{QStringLiteral("--trusted-proxy"), QStringLiteral("proxy")}
            << QByteArray("invalid proxy address");
        QTest::newRow("bad redis address")
            << QStringList{QStringLiteral("--redis"), QStringLiteral("[::1:6379")}
            << QByteArray("invalid redis address");
        QTest::newRow("redis port out of range")
            << QStringList{QStringLiteral("--redis"), QStringLiteral("127.0.0.1:70000")}
            << QByteArray("invalid redis address");
    }
    void optionsAreChecked() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, message);
        RelayProcess relay(args);
        QVERIFY(!relay.start());
        QCOMPARE(relay.exitCode(), 2);
        QVERIFY2(relay.log().contains(message), relay.log().constData());
    }

    void signalsStopTheRelayGently() {
        RelayProcess relay;
        QVERIFY(relay.start());
        relay.signal(SIGHUP);
        QNetworkReply *health = get(relay, testWire::text(protocol::relay::healthPath));
        finish(health);
        QCOMPARE(status(health), 200);
        QVERIFY(relay.running());

        FakeHost host;
        QVERIFY(host.open(relay, hostId, keyA));
        QNetworkReply *running =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("r")));
        QTRY_COMPARE(host.requests().size(), 1);
        const qint64 rid = ridOf(host.requests().first());
        host.head(rid, 200, {{"content-length", "6"}});
        host.chunk(rid, "abc");
        QTRY_VERIFY(running->bytesAvailable() > 0);
        relay.signal(SIGTERM);
        // The running download still completes.
        QTRY_VERIFY(relay.log().contains("stopping"));
        host.chunk(rid, "def");
        host.end(rid);
        finish(running);
        QCOMPARE(running->error(), QNetworkReply::NoError);
        QCOMPARE(running->readAll(), QByteArray("abcdef"));
        QCOMPARE(relay.exitCode(), 0);
        // One line per request, with no token in it.
        QVERIFY2(relay.log().contains("access 127.0.0.1 GET 1a2b3c4d 200 6 "), relay.log().constData());
        QVERIFY(relay.log().contains("access 127.0.0.1 GET - 200 11 "));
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
