/*
 * Runs the app's tunnel client against a real relay process and checks what a caller on the
 * relay's public side gets back. A request goes from a test's socket or network manager to the
 * relay, down the tunnel to RelayClient, and into a responder, whose answer returns the same way.
 * The responder is CannedHost in most tests and the real HostServer in one; TlsFront stands before
 * the relay when the tunnel itself must run over TLS. Client, responder and readers share the
 * test's thread, so waits have to keep the event loop turning. Whatever a responder uses must
 * outlive the tunnel that calls it.
 */
#include "host_server_fixture.h"
#include "relay_fixtures.h"
#include "test_support.h"
#include "tunnel/relay_client.h"

#include "platform/served_file.h"

#include <QScopeGuard>
#include <QStandardPaths>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslKey>
#include <QSslSocket>

using protocol::RouteId;

// A stand-in for the host server's routes: answers every request with a file of a patterned body of
// the size given in its path ("/download/<size>"), and 401 to "/files" without a token. Bodies up to
// 16 MiB carry the pattern; larger ones are sparse files of zeros.
class CannedHost : public QObject {
public:
    // One entry per request that reached the responder, so its size tells a test how many requests
    // came through the tunnel.
    QList<QByteArray> requestLines;
    QTemporaryDir dir;

    // The returned function keeps a bare pointer to this object, so the tests declare the
    // CannedHost before the RelayClient, which is then destroyed first.
    RelayClient::Responder responder() {
        return [this](HostRequest request) { return respond(std::move(request)); };
    }

private:
    QCoro::Task<HostAnswer> respond(HostRequest request) {
        // Recorded before any branch, so refused requests count too.
        requestLines.append(request.method + ' ' + request.target);
        HostAnswer answer;
        if (request.target == QByteArray::fromStdString(protocol::hostPath(protocol::RouteId::files)) &&
            !request.authorization) {
            answer.status = 401;
            answer.setHeader("Content-Type", "application/json");
            answer.body = R"({"error":"unauthorized"})";
            co_return answer;
        }
        // Skips the ten characters of "/download/": "/download/5242883" gives 5242883. Text that
        // is not a number gives 0, so a target of another shape is answered with the file named
        // "0".
        const qint64 size = request.target.mid(10).toLongLong();
        const QString name = QString::number(size);
        QFile file(dir.filePath(name));
        // The file is named by its size and made only once, so the ten held downloads of
        // 1073741824 bytes share a single file.
        if (!file.exists() && file.open(QIODevice::WriteOnly)) {
            if (size > (16 << 20))
                file.resize(size);
            else
                file.write(pattern(size));
            // Closing flushes QFile's buffer. A ten-byte body would otherwise still be in memory
            // when the path is opened again below.
            file.close();
        }
        answer.setHeader("Content-Type", "application/octet-stream");
        answer.file = ServedFile::openBeneath(dir.path(), name);
        co_return answer;
    }
};

// TLS in front of the relay, with a certificate of a private CA: a minimal stand-in for the operator's
// reverse proxy.
class TlsFront : public QTcpServer {
public:
    // Port 0 lets the system pick a free port, which the test reads with serverPort(). In the
    // initialisers the inner names are the parameters, not the members.
    TlsFront(QSslCertificate certificate, QSslKey key, int relayPort)
        : certificate(std::move(certificate)), key(std::move(key)), relayPort(relayPort) {
        listen(QHostAddress::LocalHost, 0);
    }

protected:
    // Takes the raw descriptor, so nothing enters QTcpServer's pending queue. The plain socket is
    // a child of the TLS one, and deleting the TLS socket frees both.
    void incomingConnection(qintptr descriptor) override {
        auto *tls = new QSslSocket(this);
        auto *plain = new QTcpSocket(tls);
        tls->setSocketDescriptor(descriptor);
        tls->setLocalCertificate(certificate);
        tls->setPrivateKey(key);
        // The relay is dialled only once the handshake is done, so a client that rejects the
        // certificate never causes a connection to it.
        connect(tls, &QSslSocket::encrypted, plain,
                [plain, this] { plain->connectToHost(QHostAddress::LocalHost, quint16(relayPort)); });
        // Bytes decrypted before the relay connection is up stay in the TLS socket's buffer. The
        // connected handler below sends them on; without it an early request could wait for a
        // readyRead that does not come again.
        connect(tls, &QSslSocket::readyRead, plain, [tls, plain] {
            if (plain->state() == QAbstractSocket::ConnectedState)
                plain->write(tls->readAll());
        });
        connect(plain, &QTcpSocket::connected, tls, [tls, plain] { plain->write(tls->readAll()); });
        connect(plain, &QTcpSocket::readyRead, tls, [tls, plain] { tls->write(plain->readAll()); });
        connect(tls, &QSslSocket::disconnected, tls, &QObject::deleteLater);
        // disconnectFromHost first sends what is still queued, so the relay's last bytes reach the
        // client before the TLS side closes and is deleted.
        connect(plain, &QTcpSocket::disconnected, tls, &QSslSocket::disconnectFromHost);
        tls->startServerEncryption();
    }

private:
    QSslCertificate certificate;
    QSslKey key;
    int relayPort;
};

// The app's own tunnel client against the real relay.
class RelayTunnelClientTest : public HostServerFixture {
    Q_OBJECT
    QNetworkAccessManager net;

    // The reply belongs to the network manager, so the tests need not delete it.
    QNetworkReply *get(const RelayProcess &relay, const QString &path) {
        return net.get(QNetworkRequest(QUrl(relay.base() + path)));
    }
    // Polling runs the event loop, which the tunnel and responder need to answer at all. On a
    // timeout the macro returns from this function only: the test is marked failed, but its caller
    // carries on.
    static void finish(QNetworkReply *reply) { QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000); }
    // Gives 0 when no HTTP answer arrived, as after a failed connection.
    static int status(QNetworkReply *reply) {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

private slots:
    void tunnelClientServesThroughTheRelay() {
        RelayProcess relay({QStringLiteral("--secret"), QStringLiteral("s3cret")});
        QVERIFY(relay.start());
        CannedHost local;
        RelayClient tunnel(hostId, keyA, local.responder());
        // The address ends in a slash here and has none in the other tests, so both forms are
        // exercised.
        waitFor(tunnel.start(relay.base() + QStringLiteral("/"), QStringLiteral("s3cret")));
        QCOMPARE(tunnel.status(), RelayStatus::connected);

        // 5242883 bytes: the odd 3 leave a short last piece, and staying under 16 MiB keeps the
        // body patterned, so the comparison can show lost or swapped bytes that zeros would hide.
        const qint64 size = 5 * 1024 * 1024 + 3;
        QNetworkReply *download =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QString::number(size)));
        QNetworkReply *unauthorized = get(relay, testWire::relayPathText(hostId, RouteId::files));
        finish(download);
        finish(unauthorized);
        QCOMPARE(status(download), 200);
        QCOMPARE(download->header(QNetworkRequest::ContentLengthHeader).toLongLong(), size);
        QCOMPARE(download->readAll(), pattern(size));
        QCOMPARE(status(unauthorized), 401);
        QCOMPARE(unauthorized->readAll(), QByteArray(R"({"error":"unauthorized"})"));

        // Another device claiming the same id is refused and leaves the tunnel alone.
        RelayClient impostor(hostId, keyB, {});
        // Same id but a different key. The client stays at connecting, and its empty responder is
        // never needed.
        waitFor(impostor.start(relay.base(), QStringLiteral("s3cret")));
        QCOMPARE(impostor.status(), RelayStatus::connecting);
        impostor.dispose();
        QCOMPARE(tunnel.status(), RelayStatus::connected);
        QNetworkReply *again =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("10")));
        finish(again);
        QCOMPARE(status(again), 200);

        waitFor(tunnel.stop());
        QCOMPARE(tunnel.status(), RelayStatus::disconnected);
        // The client being disconnected does not tell when the relay notices. Other answers are
        // tolerated until a 502 comes, which must be by the fiftieth request.
        int last = 0;
        for (int i = 0; i < 50 && last != 502; ++i) {
            QNetworkReply *offline =
                get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("10")));
            QSignalSpy done(offline, &QNetworkReply::finished);
            QVERIFY(done.wait(20000));
            last = status(offline);
        }
        QCOMPARE(last, 502);
    }

    // Downloads whose readers have stopped hold their local connections open; a short request to the same
    // host must still be served beside them, up to the number of requests the relay lets through.
    void heldDownloadsDoNotBlockOtherRequests() {
        // Every reader comes from loopback, one client address.
        RelayProcess relay({QStringLiteral("--max-requests-per-client"), QStringLiteral("32")});
        // Ten held downloads and one ping make 11 requests at once, well under the limit of 32.
        QVERIFY(relay.start());
        CannedHost local;
        RelayClient tunnel(hostId, keyA, local.responder());
        waitFor(tunnel.start(relay.base(), QString()));
        QCOMPARE(tunnel.status(), RelayStatus::connected);

        // Far more than every buffer on the way can hold, so none of them finishes while unread.
        constexpr int held = 10;
        std::vector<std::unique_ptr<QTcpSocket>> readers;
        for (int i = 0; i < held; ++i) {
            auto &socket = readers.emplace_back(std::make_unique<QTcpSocket>());
            // Qt stops reading from the system once 4096 bytes are waiting, so an unread answer
            // backs up towards the host. Raw sockets are used because QNetworkAccessManager would
            // queue downloads beyond its few parallel connections per host.
            socket->setReadBufferSize(4096);
            socket->connectToHost(QHostAddress::LocalHost, quint16(relay.port));
            QVERIFY(socket->waitForConnected(5000));
            socket->write(testWire::requestLine("GET", testWire::relayPath(hostId.toLatin1(),
                                                                           RouteId::download, "1073741824")) +
                          "Host: x\r\n\r\n");
        }
        // Six of the ten are enough to go on with; the rest are accounted for after the ping.
        QTRY_VERIFY_WITH_TIMEOUT(local.requestLines.size() >= 6, 10000);

        QNetworkReply *ping = get(relay, testWire::relayPathText(hostId, RouteId::ping));
        QTRY_VERIFY_WITH_TIMEOUT(ping->isFinished(), 10000);
        QCOMPARE(status(ping), 200);
        // Every held download got its answer started, none was turned away.
        for (const auto &socket : readers)
            QTRY_VERIFY_WITH_TIMEOUT(socket->peek(16).startsWith("HTTP/1.1 200"), 10000);
        // The ping adds the eleventh line, so it was answered through the tunnel and not by the
        // relay itself.
        QCOMPARE(local.requestLines.size(), held + 1);
        readers.clear();
        tunnel.dispose();
    }
    // Downloads in progress on the LAN may hold every connection the host's listener takes; requests that
    // come through the tunnel take none of them and are served beside those downloads.
    void relayedRequestsDoNotNeedTheListenersConnections() {
        setUp();
        // Runs even when a check returns early. Being declared first it runs last, after the
        // tunnel, whose responder uses the server, is gone.
        const auto done = qScopeGuard([this] { tearDown(); });
        writeFile(shareDir + QStringLiteral("/big.bin"), QByteArray(64 << 20, 'x'));
        // The index must know the new file before idOf can find its id.
        waitFor(index->refresh());
        HostServer::Limits limits;
        limits.totalConnections = 2;
        restartWith(limits);
        RelayProcess relay;
        QVERIFY(relay.start());
        // Hands the request straight to the server object, so no listener connection is opened for
        // it.
        RelayClient tunnel(settings->deviceId(), settings->hostKey(), [this](HostRequest request) {
            return server->respondRelayed(std::move(request));
        });
        waitFor(tunnel.start(relay.base(), QString()));
        QCOMPARE(tunnel.status(), RelayStatus::connected);

        std::vector<std::unique_ptr<QSslSocket>> readers;
        // Opens exactly as many downloads as the limit of 2 allows, which leaves the listener
        // full.
        for (int i = 0; i < limits.totalConnections; ++i) {
            std::unique_ptr<QSslSocket> socket = connectEncrypted();
            QVERIFY(socket);
            socket->setReadBufferSize(4096);
            socket->write(
                testWire::requestLine(
                    "GET", testWire::path(RouteId::download, idOf(QStringLiteral("big.bin")).toLatin1())) +
                "Host: x\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n");
            // The status prefix is exactly 12 characters. Peeking leaves it in the buffer, and
            // waiting for it proves that this connection is being served before the next one
            // opens.
            QTRY_VERIFY_WITH_TIMEOUT(socket->peek(12).startsWith("HTTP/1.1 200"), 10000);
            readers.push_back(std::move(socket));
        }

        QNetworkReply *ping = get(relay, testWire::relayPathText(settings->deviceId(), RouteId::ping));
        QNetworkRequest listing(
            QUrl(relay.base() + testWire::relayPathText(settings->deviceId(), RouteId::files)));
        listing.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply *files = net.get(listing);
        finish(ping);
        finish(files);
        QCOMPARE(status(ping), 200);
        QCOMPARE(status(files), 200);
        QVERIFY(files->readAll().contains("big.bin"));
        tunnel.dispose();
    }

    // A relay whose certificate comes from a private CA is reached by naming that CA the usual way.
    void privateCaIsTrustedThroughTheUsualVariables_data() {
        QTest::addColumn<QString>("variable");
        QTest::newRow("SSL_CERT_FILE") << QStringLiteral("SSL_CERT_FILE");
        QTest::newRow("SSL_CERT_DIR") << QStringLiteral("SSL_CERT_DIR");
    }
    void privateCaIsTrustedThroughTheUsualVariables() {
        QFETCH(QString, variable);
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("openssl is needed to make the test CA");
        QTemporaryDir dir;
        // True only if openssl ended within 30 seconds with exit code 0. It runs inside the
        // temporary directory, so the file names in the arguments are relative.
        const auto run = [&dir](const QStringList &args) {
            QProcess openssl;
            openssl.setWorkingDirectory(dir.path());
            openssl.start(QStringLiteral("openssl"), args);
            return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
        };
        QDir().mkpath(dir.filePath(QStringLiteral("cas")));
        QVERIFY(run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", "ca.key", "-out", "cas/ca.pem", "-days", "2", "-subj", "/CN=Test CA"}));
        QVERIFY(run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     "relay.key", "-out", "relay.csr", "-subj", "/CN=127.0.0.1"}));
        QFile ext(dir.filePath(QStringLiteral("ext.cnf")));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        // The tunnel connects to an IP address, which is checked against this entry of the
        // certificate.
        ext.write("subjectAltName=IP:127.0.0.1\n");
        // Another process reads the file next, so its contents must be flushed first.
        ext.close();
        QVERIFY(run({"x509", "-req", "-in", "relay.csr", "-CA", "cas/ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "relay.pem", "-days", "2", "-extfile", "ext.cnf"}));
        // A CA directory is looked up by subject hash.
        QVERIFY(run({"rehash", "cas"}));
        QFile certFile(dir.filePath(QStringLiteral("relay.pem")));
        QFile keyFile(dir.filePath(QStringLiteral("relay.key")));
        QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));

        RelayProcess relay;
        QVERIFY(relay.start());
        // The key type must match the EC key made above, or the QSslKey would be null.
        TlsFront front(QSslCertificate(&certFile), QSslKey(&keyFile, QSsl::Ec), relay.port);
        const QByteArray path = variable == QLatin1String("SSL_CERT_FILE")
                                    ? dir.filePath(QStringLiteral("cas/ca.pem")).toUtf8()
                                    : dir.filePath(QStringLiteral("cas")).toUtf8();
        qputenv(variable.toLatin1().constData(), path);
        // Clears the variable after failed checks too, so the second row cannot succeed through
        // the first row's setting.
        const auto restore = qScopeGuard([&variable] { qunsetenv(variable.toLatin1().constData()); });
        CannedHost local;
        RelayClient tunnel(hostId, keyA, local.responder());
        waitFor(tunnel.start(QStringLiteral("https://127.0.0.1:%1").arg(front.serverPort()), QString()));
        QTRY_COMPARE_WITH_TIMEOUT(tunnel.status(), RelayStatus::connected, 10000);
        // This request goes to the relay over plain HTTP. Only the tunnel passes through the TLS
        // front, so a 200 shows that the tunnel works over it.
        QNetworkReply *download =
            get(relay, testWire::relayPathText(hostId, RouteId::download, QStringLiteral("10")));
        finish(download);
        QCOMPARE(status(download), 200);
        tunnel.dispose();
    }
};

QTEST_GUILESS_MAIN(RelayTunnelClientTest)
#include "test_relay_tunnel_client.moc"
