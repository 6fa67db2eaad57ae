#include "host_server_fixture.h"
#include "network_namespace.h"
#include "wire_paths.h"

#include <cerrno>
#include <cstring>
#include <sched.h>

using protocol::RouteId;

namespace {

// Set in main, before any thread exists: the whole process then lives in a network namespace of its
// own, with addresses 10.77.0.1-64 on its loopback link, and nothing it sends leaves it.
bool isolated = false;
QString isolationProblem;

const char *firstAddress = "10.77.0.1"; // the host's

// The first bytes of a TLS handshake record, never finished.
const QByteArray handshakeStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

} // namespace

// Hostile TLS input: handshakes that flood, stay half open, or never finish.
class HostTlsFloodTest : public HostServerFixture {
    Q_OBJECT

    std::unique_ptr<QTcpSocket> halfOpen(const QString &from) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(from));
        socket->connectToHost(QHostAddress(QString::fromLatin1(firstAddress)), quint16(server->port()));
        if (!socket->waitForConnected(5000))
            return nullptr;
        socket->write(handshakeStart);
        socket->flush();
        return socket;
    }

    // A fresh client's "/ping" over TLS, from `from`.
    QByteArray freshPing(const QString &from) {
        QSslSocket socket;
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.bind(QHostAddress(from));
        socket.connectToHostEncrypted(QString::fromLatin1(firstAddress), quint16(server->port()));
        if (!socket.waitForEncrypted(5000))
            return "no handshake: " + socket.errorString().toUtf8();
        socket.write(testWire::requestLine("GET", testWire::path(RouteId::ping)) +
                     "Host: x\r\nConnection: close\r\n\r\n");
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 5000) {
            QTest::qWait(10);
            received += socket.readAll();
        }
        return received + socket.readAll();
    }

private slots:
    void initTestCase() {
        if (!isolated)
            QSKIP(qPrintable("No network namespace of its own: " + isolationProblem));
    }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Handshakes begun and dropped at once, many times: the host stays there for the next client.
    void clientHelloFlood() {
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<QSslSocket>> flood;
            for (int i = 0; i < 150; ++i) {
                auto socket = std::make_unique<QSslSocket>();
                socket->setPeerVerifyMode(QSslSocket::VerifyNone);
                socket->bind(QHostAddress(QStringLiteral("10.77.0.%1").arg(2 + i % 40)));
                socket->connectToHostEncrypted(QString::fromLatin1(firstAddress), quint16(server->port()));
                flood.push_back(std::move(socket));
            }
            QTest::qWait(50);
            for (auto &socket : flood)
                socket->abort();
        }
        const QByteArray answer = freshPing(QStringLiteral("10.77.0.50"));
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    }

    // 500 handshakes left half open, from one address or spread over 40: a fresh client still gets its
    // answer, the half-open ones making room.
    void halfOpenHandshakes_data() {
        QTest::addColumn<int>("addresses");
        QTest::newRow("one address") << 1;
        QTest::newRow("40 addresses") << 40;
    }
    void halfOpenHandshakes() {
        QFETCH(int, addresses);
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < 500; ++i) {
            held.push_back(halfOpen(QStringLiteral("10.77.0.%1").arg(2 + i % addresses)));
            QVERIFY(held.back());
        }
        QTest::qWait(200);
        const QString fresh = addresses == 1 ? QStringLiteral("10.77.0.2") : QStringLiteral("10.77.0.50");
        const QByteArray answer = freshPing(fresh);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    }

    // A handshake that never finishes is cut at the deadline for the request head, with nothing sent.
    void neverFinishingHandshakeIsClosed() {
        HostServer::Limits limits;
        limits.requestDeadline = std::chrono::milliseconds(300);
        restartWith(limits);
        auto socket = halfOpen(QStringLiteral("10.77.0.3"));
        QVERIFY(socket);
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 10000);
        QVERIFY(socket->readAll().isEmpty());
    }
};

int main(int argc, char **argv) {
    if (unshare(CLONE_NEWNET) != 0) {
        isolationProblem = QString::fromLocal8Bit(std::strerror(errno));
    } else {
        QStringList commands{QStringLiteral("link set lo up")};
        for (int i = 1; i <= 64; ++i)
            commands << QStringLiteral("addr add 10.77.0.%1/32 dev lo").arg(i);
        isolated = true;
        for (const QString &command : commands)
            if (!netns::run(QStringLiteral("ip"), command.split(u' ')).ok()) {
                isolated = false;
                isolationProblem = QStringLiteral("ip ") + command + QStringLiteral(" failed");
                break;
            }
    }
    QCoreApplication app(argc, argv);
    HostTlsFloodTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_host_tls_flood.moc"
