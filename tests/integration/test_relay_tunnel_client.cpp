#include "relay_fixtures.h"
#include "services/relay_client.h"
#include "test_support.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

// The app's own tunnel client against the real relay.
class RelayTunnelClientTest : public QObject {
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

    // Downloads whose readers have stopped hold their local connections open; a short request to the same
    // host must still be served beside them, up to the number of requests the relay lets through.
    void heldDownloadsDoNotBlockOtherRequests() {
        RelayProcess relay;
        QVERIFY(relay.start());
        CannedHttp local;
        const int localPort = local.server.serverPort();
        RelayClient tunnel(hostId, keyA, [localPort] { return localPort; });
        waitFor(tunnel.start(relay.base(), QString()));
        QCOMPARE(tunnel.status(), RelayStatus::connected);

        // Far more than every buffer on the way can hold, so none of them finishes while unread.
        constexpr int held = 10;
        std::vector<std::unique_ptr<QTcpSocket>> readers;
        for (int i = 0; i < held; ++i) {
            auto &socket = readers.emplace_back(std::make_unique<QTcpSocket>());
            socket->setReadBufferSize(4096);
            socket->connectToHost(QHostAddress::LocalHost, quint16(relay.port));
            QVERIFY(socket->waitForConnected(5000));
            socket->write("GET /h/" + hostId.toLatin1() + "/download/1073741824 HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        QTRY_VERIFY_WITH_TIMEOUT(local.requestLines.size() >= 6, 10000);

        QNetworkReply *ping = get(relay, QStringLiteral("/h/%1/ping").arg(hostId));
        QTRY_VERIFY_WITH_TIMEOUT(ping->isFinished(), 10000);
        QCOMPARE(status(ping), 200);
        // Every held download got its answer started, none was turned away.
        for (const auto &socket : readers)
            QTRY_VERIFY_WITH_TIMEOUT(socket->peek(16).startsWith("HTTP/1.1 200"), 10000);
        QCOMPARE(local.requestLines.size(), held + 1);
        readers.clear();
        tunnel.dispose();
    }
};

QTEST_GUILESS_MAIN(RelayTunnelClientTest)
#include "test_relay_tunnel_client.moc"
