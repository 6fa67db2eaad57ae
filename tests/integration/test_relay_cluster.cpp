// Three real relay instances sharing their bindings in a real Redis, behind a real HAProxy, all started
// by scripts/relay-cluster on free loopback ports; a real host application state and client on the far
// sides.
#include "app_state.h"
#include "discovery/discovery_service.h"
#include "fake_dns_sd.h"
#include "receiving/client_service.h"
#include "test_shell.h"
#include "test_support.h"
#include "tunnel/relay_client.h"
#include "wire_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using protocol::RouteId;

using namespace std::chrono_literals;

namespace {

// Binds each port with port 0 and keeps every listener open until the return, so the system cannot
// hand out the same port twice within one call. The listeners close with the vector, which frees
// the ports for the cluster's processes. One failed listen gives an empty list, which initTestCase
// notices by the size.
QList<int> freePorts(int count) {
    std::vector<std::unique_ptr<QTcpServer>> servers;
    QList<int> ports;
    for (int i = 0; i < count; ++i) {
        servers.push_back(std::make_unique<QTcpServer>());
        if (!servers.back()->listen(QHostAddress::LocalHost, 0))
            return {};
        ports.append(servers.back()->serverPort());
    }
    return ports;
}

// Four 64-bit numbers at 16 hex digits each give 64 characters. The padding keeps that length when
// a number has leading zeros: 0xabc becomes 0000000000000abc.
QString randomKey() {
    QString key;
    for (int i = 0; i < 4; ++i)
        key += QString::number(QRandomGenerator::global()->generate64(), 16)
                   .rightJustified(16, QLatin1Char('0'));
    return key;
}

// 32 random bits as eight hex digits, zero-padded: 255 becomes 000000ff. Tests that claim an id
// take a fresh one, so bindings left in Redis by earlier tests do not get in the way.
QString randomId() {
    return QString::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, QLatin1Char('0'));
}

// A host's WebSocket upgrade, sent by hand so the status of a refusal can be read.
class Upgrade {
public:
    // Returns without waiting for the connection: the socket buffers the request and sends it once
    // connected. That lets a test have two upgrades under way before it reads either answer.
    Upgrade(int port, const QString &id, const QString &key) {
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        socket.write(testWire::requestLine("GET", testWire::tunnelTarget(id.toLatin1())) +
                     "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                     testWire::hostKeyHeader() + ": " + key.toLatin1() + "\r\n\r\n");
    }
    // The answer's status, 0 when none came within 10 seconds.
    int status() {
        QElapsedTimer clock;
        clock.start();
        // The host of this process keeps being served while the relay answers.
        while (!line.contains("\r\n") && clock.elapsed() < 10000) {
            QTest::qWait(2);
            // Read before the state is checked, so an answer that arrives together with the close
            // is still kept. A closed connection ends the wait early instead of using up the 10
            // seconds.
            line += socket.readAll();
            if (socket.state() == QAbstractSocket::UnconnectedState)
                break;
        }
        // The status is the second word of the answer: "HTTP/1.1 403 Forbidden" gives 403. Without
        // a complete first line the result is 0, which matches none of the statuses the tests
        // expect.
        return line.contains("\r\n") ? line.split(' ').value(1).toInt() : 0;
    }

private:
    QTcpSocket socket;
    QByteArray line;
};

// The socket closes when this returns, so a tunnel admitted with 101 is dropped at once. What
// remains is the binding of the id to the key, which is what the callers go on to check.
int upgradeStatus(int port, const QString &id, const QString &key) {
    Upgrade upgrade(port, id, key);
    return upgrade.status();
}

} // namespace

// Qt Test runs the slots in the order they are declared, and they share one cluster, one host and
// one client. pairListDownloadThroughHaproxy starts the hosting and fills token and bigFile, which
// later slots use, so it has to stay ahead of them. Slots that kill or stall a process must bring
// it back before they end, because the next slot expects a whole cluster.
class RelayClusterTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // The folder handed to scripts/relay-cluster; the pid files, relay logs and HAProxy's admin
    // socket are read from it. It stays empty when initTestCase skips, which tells cleanupTestCase
    // that there is no cluster to stop.
    QString state;
    int front = 0;
    // Counted from 0, while the names in pid files, logs and HAProxy's table count from 1:
    // relayPorts[2] belongs to relay3.
    QList<int> relayPorts;
    int redisPort = 0;
    std::unique_ptr<AppState> host;
    // One client for the whole run: it proves the host once at HAProxy's address, as a device would.
    ClientService client;
    // Set by pairing and still empty if that failed; the failover and stall tests check it first,
    // so they fail there and not on a confusing listing error.
    QString token;
    QString bigFile;

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(front); }
    QString hostBase() const {
        return base() + QString::fromLatin1(testWire::relayBase(host->deviceId().toLatin1()));
    }

    // Runs the script with the same ports and folder each time, so a later "start" brings a killed
    // process back where the others expect it. The ports must be chosen before the first call.
    // Waiting for the script does not run the event loop, so the host in this process serves
    // nothing until it ends.
    bool cluster(const QString &command) {
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SENDWICK_CLUSTER_PORT"), QString::number(front));
        env.insert(QStringLiteral("SENDWICK_CLUSTER_RELAY_PORTS"),
                   QStringLiteral("%1 %2 %3").arg(relayPorts[0]).arg(relayPorts[1]).arg(relayPorts[2]));
        env.insert(QStringLiteral("SENDWICK_CLUSTER_REDIS_PORT"), QString::number(redisPort));
        env.insert(QStringLiteral("SENDWICK_RELAY_BINARY"), QStringLiteral(SENDWICK_RELAY_BINARY));
        // Every claim here comes from loopback: the per-address limit on new ids would end the test.
        env.insert(QStringLiteral("SENDWICK_CLUSTER_RELAY_OPTIONS"), QStringLiteral("--claims-per-hour 0"));
        script.setProcessEnvironment(env);
        script.setProcessChannelMode(QProcess::ForwardedChannels);
        script.start(QStringLiteral(SENDWICK_SOURCE_DIR "/scripts/relay-cluster"), {command, state});
        // The wait comes first because the exit status and code mean something only after the
        // script has ended; it is also false when the script could not be started or took over 90
        // seconds.
        return script.waitForFinished(90000) && script.exitStatus() == QProcess::NormalExit &&
               script.exitCode() == 0;
    }

    // Gives 0 when the file is missing or holds no number. Callers must check for a positive value
    // before sending a signal: kill with pid 0 would hit the whole process group, this test
    // included.
    pid_t pidOf(const QString &name) const {
        QFile file(state + QLatin1Char('/') + name + QStringLiteral(".pid"));
        return file.open(QIODevice::ReadOnly) ? pid_t(file.readAll().trimmed().toInt()) : 0;
    }

    // The instance the host's tunnel is on: the one that forwards the request to the host instead of
    // answering 502 itself.
    int instanceHoldingHost() {
        // Asks each relay on its own port, past HAProxy, so the answer does not depend on the
        // balancer's choice. A killed instance refuses the connection and is passed over.
        for (int i = 0; i < 3; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(relayPorts[i]));
            if (!socket.waitForConnected(2000))
                continue;
            socket.write(testWire::requestLine(
                             "GET", testWire::relayPath(host->deviceId().toLatin1(), RouteId::files)) +
                         "Host: x\r\nConnection: close\r\n\r\n");
            // The host answers from this very event loop: keep it running while waiting.
            QByteArray answer;
            QElapsedTimer clock;
            clock.start();
            while (!answer.contains("\r\n") && clock.elapsed() < 10000) {
                QTest::qWait(5);
                answer += socket.readAll();
            }
            // The request carries no token, so the host may well refuse it; a refusal still shows
            // that the request reached the host. Any status but 502 therefore counts, while no
            // answer within 10 seconds leaves the status empty and the search goes on.
            const QByteArray status = answer.split(' ').value(1);
            if (!status.isEmpty() && status != "502")
                return i;
        }
        return -1;
    }

    // Whether HAProxy's health check has the instance up (its admin socket's "show stat").
    bool upInHaproxy(int instance) {
        QLocalSocket socket;
        socket.connectToServer(state + QStringLiteral("/haproxy.sock"));
        if (!socket.waitForConnected(2000))
            return false;
        socket.write("show stat\n");
        QByteArray csv;
        // HAProxy closes the connection after answering one command, which ends this loop. The
        // read after it picks up what arrived together with the close.
        while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(2000))
            csv += socket.readAll();
        csv += socket.readAll();
        // Instance 0 is looked up as "relays,relay1,". The comma at the end makes the server name
        // match as a whole.
        const QByteArray row = "relays,relay" + QByteArray::number(instance + 1) + ",";
        // Field 17, counted from 0, is the status column of HAProxy's CSV. Only a plain "UP"
        // passes; a server in transition, shown as "UP 1/2" for instance, does not count as up
        // yet.
        for (const QByteArray &line : csv.split('\n'))
            if (line.startsWith(row))
                return line.split(',').value(17) == "UP";
        return false;
    }

    // The host's files through HAProxy, -1 when the request failed.
    qsizetype listedFiles(std::chrono::milliseconds timeout = 30s) {
        // Errors become -1 so that the polling loops can simply try again while a tunnel is
        // moving. An empty listing gives 0, so a caller comparing with 1 tells both apart from the
        // one shared file.
        try {
            return runTask(client.listFiles(hostBase(), token, timeout)).size();
        } catch (const std::exception &error) {
            qInfo() << "listing failed:" << error.what();
            return -1;
        }
    }

    bool downloadedExactly() {
        try {
            const auto files = runTask(client.listFiles(hostBase(), token, 30s));
            QTemporaryDir out;
            runTask(
                client.download(hostBase(), token, files.value(0), out.filePath(QStringLiteral("big.bin"))));
            // The size is checked along with the digests: the share must list exactly one file,
            // and its content must match the source byte for byte.
            return files.size() == 1 &&
                   fileDigest(out.filePath(QStringLiteral("big.bin"))) == fileDigest(bigFile);
        } catch (const std::exception &error) {
            qInfo() << "download failed:" << error.what();
            return false;
        }
    }

private slots:
    void initTestCase() {
        for (const char *tool : {"redis-server", "redis-cli", "haproxy", "curl"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed: the relay cluster tests need "
                                                "redis-server, redis-cli, haproxy and curl (scripts/setup "
                                                "installs them)")
                                     .arg(QString::fromLatin1(tool))));
        // The first port goes to HAProxy, the next three to the relays and the last to Redis. They
        // are taken in one call because only then are they sure to differ.
        const QList<int> ports = freePorts(5);
        QCOMPARE(ports.size(), 5);
        front = ports[0];
        relayPorts = ports.mid(1, 3);
        redisPort = ports[4];
        // Set only after the tools and ports have been checked, right before the start, so a
        // failed start is still followed by a stop in cleanupTestCase.
        state = dir.filePath(QStringLiteral("cluster"));
        QVERIFY(cluster(QStringLiteral("start")));

        QDir().mkpath(dir.filePath(QStringLiteral("host/share")));
        AppState::Services services;
        services.shell = std::make_shared<TestShell>(dir.filePath(QStringLiteral("host")));
        services.discovery = std::make_unique<DiscoveryService>(std::make_unique<FakeDnsSd>());
        services.hostPort = 0;
        services.autoSyncInterval = 1h;
        auto settings = makeTestSettings(dir.filePath(QStringLiteral("host/config")));
        // Has to be stored before the settings are moved into the AppState: from then on this
        // function no longer owns them. The address is HAProxy's, so the host's tunnel goes
        // through the balancer too.
        settings->prefs()->setValue(QStringLiteral("relay_url"), base());
        host = std::make_unique<AppState>(std::move(settings), std::move(services));
        runTask(host->init());
    }

    // Also runs when initTestCase skipped or failed, hence the checks for a missing host and an
    // empty state. The host goes first, while the relays it is connected to are still running.
    void cleanupTestCase() {
        if (host)
            runTask(host->stopHosting());
        host.reset();
        if (state.isEmpty())
            return;
        // Read before the stop, so that the check below does not depend on the pid files still
        // being there. Signal 0 delivers nothing and only asks whether the process exists; a pid
        // of 0 means there was no file to read and passes.
        QList<pid_t> started;
        for (const char *name : {"haproxy", "relay1", "relay2", "relay3", "redis"})
            started.append(pidOf(QString::fromLatin1(name)));
        QVERIFY(cluster(QStringLiteral("stop")));
        // Stopped exactly what it started: every process of its pid files is gone.
        for (const pid_t pid : started)
            QVERIFY(pid <= 0 || ::kill(pid, 0) != 0);
    }

    void pairListDownloadThroughHaproxy() {
        bigFile = dir.filePath(QStringLiteral("host/share/big.bin"));
        {
            // The inner block closes the file, and so flushes it, before the folder is shared.
            QFile f(bigFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 24 blocks of 1 MiB make a 24 MiB file. One byte in every 4096 is set from the block
            // and its position: block 1 at offset 8192 gets (31 + 2) % 251 = 33. As no two blocks
            // are alike, a lost, repeated or swapped block changes the digest.
            QByteArray block(1 << 20, '\0');
            for (int i = 0; i < 24; ++i) {
                for (int j = 0; j < block.size(); j += 4096)
                    block[j] = char((i * 31 + j / 4096) % 251);
                f.write(block);
            }
        }
        runTask(host->addFolder({dir.filePath(QStringLiteral("host/share")), QStringLiteral("share"), {}}));
        runTask(host->setHostInternetEnabled(true));
        runTask(host->startHosting());
        // Pairing goes through the relay, so it can work only once the host's tunnel is up.
        QTRY_COMPARE_WITH_TIMEOUT(host->relay()->status(), RelayStatus::connected, 10000);

        try {
            token = runTask(
                client.pair(hostBase(), host->pin(), QStringLiteral("cafe0001"), QStringLiteral("Far away")));
            // Needs the token from pairing. The same client object is kept for later listings and
            // downloads, so they build on this proof.
            runTask(client.proveHost(hostBase(), token, host->deviceId()));
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        QVERIFY(downloadedExactly());
        QVERIFY(instanceHoldingHost() >= 0);
    }

    // A client's own X-Forwarded-For never reaches the relays: the address they log and limit is the
    // one HAProxy saw.
    void forgedForwardedForIsDropped() {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(front));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(testWire::requestLine("GET", testWire::bytes(protocol::relay::healthPath)) +
                     "Host: x\r\nX-Forwarded-For: 203.0.113.77\r\n"
                     "Connection: close\r\n\r\n");
        QByteArray answer;
        // Each check drains the socket, so the bytes are added up; the end of the headers may
        // arrive in a later read than the status line.
        QTRY_VERIFY((answer += socket.readAll()).contains("\r\n\r\n"));
        QVERIFY(answer.startsWith("HTTP/1.1 200"));
        QByteArray logs;
        // The logs are read afresh on every try, since the line may be written after the answer
        // was received. All three are joined because HAProxy decides which relay gets the request.
        QTRY_VERIFY_WITH_TIMEOUT((logs =
                                      [this] {
                                          QByteArray all;
                                          for (int i = 1; i <= 3; ++i) {
                                              QFile log(state + QStringLiteral("/relay%1.log").arg(i));
                                              if (log.open(QIODevice::ReadOnly))
                                                  all += log.readAll();
                                          }
                                          return all;
                                      }())
                                     .contains("access 127.0.0.1 GET - 200"),
                                 5000);
        // Means something only after the access line was found: empty logs would pass this check
        // as well.
        QVERIFY(!logs.contains("203.0.113.77"));
    }

    // A client that leaves while its host hasn't answered yet is noticed through HAProxy at once: the
    // host is told to stop and its slot is free.
    void departedClientIsNoticedThroughHaproxy() {
        const QString id = randomId();
        // Plays a host that accepts its tunnel and then never answers a request, which a real host
        // would not do reliably enough for this test.
        QTcpSocket tunnel;
        tunnel.connectToHost(QHostAddress::LocalHost, quint16(front));
        QVERIFY(tunnel.waitForConnected(5000));
        tunnel.write(testWire::requestLine("GET", testWire::tunnelTarget(id.toLatin1())) +
                     "Host: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                     testWire::hostKeyHeader() + ": " + randomKey().toLatin1() + "\r\n\r\n");
        // Collects everything the tunnel delivers, handshake and frames alike. WebSocket frames
        // from a server are not masked, so the JSON inside them can be searched as plain text
        // without decoding the frames.
        QByteArray fromRelay;
        QTRY_VERIFY((fromRelay += tunnel.readAll()).contains("\r\n\r\n"));
        QVERIFY(fromRelay.startsWith("HTTP/1.1 101"));
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, quint16(front));
        QVERIFY(client->waitForConnected(5000));
        client->write(testWire::requestLine("GET", testWire::relayPath(id.toLatin1(), RouteId::files)) +
                      "Host: x\r\n\r\n");
        // Wait until the request has reached the host's side; a client that left earlier might
        // give the relay nothing to abort.
        QTRY_VERIFY((fromRelay += tunnel.readAll()).contains(R"("t":"req")"));
        client->abort();
        QTRY_VERIFY_WITH_TIMEOUT((fromRelay += tunnel.readAll()).contains(R"("t":"abort")"), 5000);
    }

    void failoverToTheNextInstance() {
        QVERIFY(!token.isEmpty());
        const int holder = instanceHoldingHost();
        QVERIFY(holder >= 0);
        // The holder counts from 0 and the pid files from 1: holder 2 is relay3.
        const pid_t pid = pidOf(QStringLiteral("relay%1").arg(holder + 1));
        QVERIFY(pid > 0);
        QElapsedTimer clock;
        // Started before the kill, so the 10 seconds cover noticing the death, the host's
        // reconnect and the client's first successful listing.
        clock.start();
        QCOMPARE(::kill(pid, SIGKILL), 0);

        // The host reconnects with its back-off and lands where the ring now points; so do its clients.
        bool reached = false;
        while (!reached && clock.elapsed() < 10000) {
            reached = listedFiles(2s) == 1;
            if (!reached)
                QTest::qWait(200);
        }
        QVERIFY2(reached, "the host was not reachable through HAProxy within 10 s of its relay's death");
        const int next = instanceHoldingHost();
        QVERIFY(next >= 0 && next != holder);
        QVERIFY(downloadedExactly());

        // The dead instance comes back: the host's requests stay with its tunnel.
        QVERIFY(cluster(QStringLiteral("start")));
        // HAProxy must have the instance back in rotation first. Until then requests could not be
        // sent to it, and the checks below would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(upInHaproxy(holder), 10000);
        QCOMPARE(listedFiles(), 1);
        QCOMPARE(instanceHoldingHost(), next);

        // The binding came along: another key is refused everywhere, the restarted instance included.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(upgradeStatus(relayPorts[i], host->deviceId(), randomKey()), 403);
        QCOMPARE(upgradeStatus(front, host->deviceId(), randomKey()), 403);
        // The refused upgrades used the host's own id, yet must not have pushed its tunnel out.
        QCOMPARE(host->relay()->status(), RelayStatus::connected);
    }

    void concurrentClaimsHaveOneWinner() {
        // The pair of relays moves on each round: 0 and 1, then 1 and 2, then 2 and 0. In 12
        // rounds each pair meets four times, and the two claims always reach different instances,
        // so only the shared Redis can settle them.
        for (int round = 0; round < 12; ++round) {
            const QString id = randomId();
            const QString keys[2] = {randomKey(), randomKey()};
            // Both upgrades are on their way before either answer is read.
            Upgrade first(relayPorts[round % 3], id, keys[0]);
            Upgrade second(relayPorts[(round + 1) % 3], id, keys[1]);
            // Waiting for the first answer runs the event loop, which moves the second upgrade
            // along too. Both sockets stay open to the end of the round.
            const int statuses[2] = {first.status(), second.status()};
            QVERIFY2((statuses[0] == 101 && statuses[1] == 403) || (statuses[0] == 403 && statuses[1] == 101),
                     qPrintable(
                         QStringLiteral("round %1: %2 and %3").arg(round).arg(statuses[0]).arg(statuses[1])));
            const QString &winner = statuses[0] == 101 ? keys[0] : keys[1];
            const QString &loser = statuses[0] == 101 ? keys[1] : keys[0];
            // The outcome has to hold on every instance, including the one that took no part: the
            // losing key stays refused and the winning key may connect again.
            for (int i = 0; i < 3; ++i) {
                QCOMPARE(upgradeStatus(relayPorts[i], id, loser), 403);
                QCOMPARE(upgradeStatus(relayPorts[i], id, winner), 101);
            }
        }
    }

    // The limit on new ids per client address holds for the cluster, not per instance: two relays
    // sharing the Redis count one address's claims together.
    void newIdLimitIsSharedByTheInstances() {
        // Two relays of its own, because the cluster's instances run with --claims-per-hour 0.
        // They share the cluster's Redis but are not behind HAProxy.
        std::vector<std::unique_ptr<QProcess>> relays;
        QList<int> ports;
        for (int i = 0; i < 2; ++i) {
            auto relay = std::make_unique<QProcess>();
            relay->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            relay->start(QStringLiteral(SENDWICK_RELAY_BINARY),
                         {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--redis"),
                          QStringLiteral("127.0.0.1:%1").arg(redisPort), QStringLiteral("--claims-per-hour"),
                          QStringLiteral("3"), QStringLiteral("--threads"), QStringLiteral("1")});
            QByteArray out;
            QTRY_VERIFY((out += relay->readAllStandardOutput()).contains('\n'));
            // The relay chooses its own port and prints it after the last colon of its output: a
            // line ending in ":41234" gives 41234.
            ports.append(out.mid(out.lastIndexOf(':') + 1).trimmed().toInt());
            relays.push_back(std::move(relay));
        }
        const QString key = randomKey();
        QList<int> statuses;
        // Four new ids go to the two relays in turn, two each. Counted per instance, neither would
        // reach the limit of 3 and the fourth claim would pass; only a shared count gives 429
        // there.
        for (int i = 0; i < 4; ++i)
            statuses.append(upgradeStatus(ports[i % 2], randomId(), key));
        // Stopped before the comparison, because a failing QCOMPARE leaves the function at once.
        for (auto &relay : relays) {
            relay->terminate();
            relay->waitForFinished(10000);
        }
        QCOMPARE(statuses, (QList<int>{101, 101, 101, 429}));
    }

    // An instance that stalls for 12 s is marked down meanwhile, and its sessions are cut: the host
    // reconnects where its clients now go, and stays reachable once the instance is back.
    void stalledInstanceLetsItsHostMoveWithItsClients() {
        QVERIFY(!token.isEmpty());
        const int holder = instanceHoldingHost();
        QVERIFY(holder >= 0);
        const pid_t pid = pidOf(QStringLiteral("relay%1").arg(holder + 1));
        QVERIFY(pid > 0);
        QElapsedTimer clock;
        clock.start();
        // A stopped process keeps its sockets open, so unlike after a kill nobody sees a closed
        // connection; the stall shows only through answers that fail to come.
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        // A failing check returns early from the slot; the guard then still wakes the relay, which
        // would otherwise stay frozen for the tests and the cleanup that follow.
        auto resume = qScopeGuard([pid] { ::kill(pid, SIGCONT); });
        bool reached = false;
        while (!reached && clock.elapsed() < 10000) {
            reached = listedFiles(2s) == 1;
            if (!reached)
                QTest::qWait(200);
        }
        QVERIFY2(reached, "the host was not reachable through HAProxy within 10 s of its relay's stall");
        // Keeps the relay stopped for the full 12 seconds even if the host was reachable sooner,
        // while the event loop goes on serving the host.
        while (clock.elapsed() < 12000)
            QTest::qWait(100);
        // The guard is dropped so that the signal is sent once, here, where its result can be
        // checked.
        resume.dismiss();
        QCOMPARE(::kill(pid, SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(upInHaproxy(holder), 10000);
        // Several listings spread over time, as a single one could succeed before traffic moves
        // back to the returned instance.
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(listedFiles(5s), 1);
            QTest::qWait(300);
        }
        QCOMPARE(host->relay()->status(), RelayStatus::connected);
    }

    void bindingsOutliveARedisRestart() {
        const QString id = randomId();
        const QString key = randomKey();
        // The tunnel closes right after this, so what the rest of the test finds under this id is
        // the stored binding and not a live connection.
        QCOMPARE(upgradeStatus(front, id, key), 101);

        // Redis holds the key's digest, never the key.
        QProcess cli;
        cli.start(QStringLiteral("redis-cli"),
                  {QStringLiteral("-p"), QString::number(redisPort), QStringLiteral("GET"),
                   QStringLiteral("sendwick-relay:binding:") + id});
        QVERIFY(cli.waitForFinished(10000));
        // The digest is taken over the key's 64 characters as text, not over the 32 bytes they
        // spell, and is compared in lower-case hex.
        QCOMPARE(cli.readAllStandardOutput().trimmed(),
                 QCryptographicHash::hash(key.toLatin1(), QCryptographicHash::Sha256).toHex());

        const pid_t redis = pidOf(QStringLiteral("redis"));
        QVERIFY(redis > 0);
        // SIGKILL gives Redis no chance to save on the way out: the binding has to be on disk
        // already to survive.
        QCOMPARE(::kill(redis, SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(::kill(redis, 0) != 0, 10000);
        // Without Redis nothing can be checked: every claim is turned away, none let in unverified.
        for (int i = 0; i < 3; ++i) {
            // Both an unknown id and one with a binding are tried: a relay must not answer either
            // from memory while Redis is away.
            QCOMPARE(upgradeStatus(relayPorts[i], randomId(), randomKey()), 503);
            QCOMPARE(upgradeStatus(relayPorts[i], id, randomKey()), 503);
        }
        // A tunnel admitted before keeps serving.
        QCOMPARE(listedFiles(), 1);

        QVERIFY(cluster(QStringLiteral("start")));
        // Each relay may wait a moment before it tries Redis again after a failure.
        QElapsedTimer clock;
        clock.start();
        int status = 503;
        // 503 means that this relay has not reached Redis again yet; any other status ends the
        // wait and is judged below.
        while (status == 503 && clock.elapsed() < 10000) {
            status = upgradeStatus(relayPorts[0], id, randomKey());
            if (status == 503)
                QTest::qWait(200);
        }
        // The key is a random wrong one, so 403 shows that the binding survived. Had it been lost,
        // the id would count as new and this key would be let in with 101.
        QCOMPARE(status, 403);
        for (int i = 0; i < 3; ++i) {
            // The other relays find Redis again in their own time, so each gets its own wait.
            // Every try makes a new key, and none of them can match the bound one.
            QTRY_COMPARE_WITH_TIMEOUT(upgradeStatus(relayPorts[i], id, randomKey()), 403, 10000);
            QCOMPARE(upgradeStatus(relayPorts[i], id, key), 101);
            QCOMPARE(upgradeStatus(relayPorts[i], host->deviceId(), randomKey()), 403);
        }
    }
};

QTEST_GUILESS_MAIN(RelayClusterTest)
#include "test_relay_cluster.moc"
