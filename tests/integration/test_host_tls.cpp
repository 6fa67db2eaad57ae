#include "host_server_fixture.h"
#include "services/host_identity.h"
#include "tls_proxies.h"

// The host API over TLS: what crosses the network, and what is answered in clear.
class HostTlsTest : public HostServerFixture {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Someone on the path sees neither the PIN, nor the token, nor a byte of a file or thumbnail.
    void nothingSecretCrossesInClear() {
        const QByteArray secretFile = randomBytes(256 * 1024);
        writeFile(shareDir + QStringLiteral("/secret.bin"), secretFile);
        waitFor(index->refresh());
        RecordingProxy proxy(quint16(server->port()));
        const QString viaProxy = QStringLiteral("https://127.0.0.1:%1").arg(proxy.port());
        const auto get = [&](const QString &path, const QByteArray &authorization,
                             const QByteArray &body = {}) {
            QNetworkRequest request{QUrl(viaProxy + path)};
            if (!authorization.isEmpty())
                request.setRawHeader("Authorization", authorization);
            if (!body.isEmpty())
                request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
            QNetworkReply *reply = body.isEmpty() ? network.get(request) : network.post(request, body);
            QSignalSpy finished(reply, &QNetworkReply::finished);
            if (!reply->isFinished())
                finished.wait(30000);
            reply->deleteLater();
            return std::pair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                             reply->readAll());
        };
        const auto [pairStatus, paired] = get(QStringLiteral("/pair"), {}, pairBody(settings->pin()));
        QCOMPARE(pairStatus, 200);
        const QByteArray issued = QJsonDocument::fromJson(paired).object().value("token").toString().toUtf8();
        QVERIFY(!issued.isEmpty());
        const QByteArray bearer = "Bearer " + issued;
        const auto [listStatus, list] = get(QStringLiteral("/files"), bearer);
        QCOMPARE(listStatus, 200);
        QVERIFY(list.contains("secret.bin"));
        const auto [downloadStatus, downloaded] =
            get("/download/" + idOf(QStringLiteral("secret.bin")), bearer);
        QCOMPARE(downloadStatus, 200);
        QCOMPARE(downloaded, secretFile);
        const auto [thumbnailStatus, thumbnail] =
            get("/thumbnail/" + idOf(QStringLiteral("IMG.JPG")), bearer);
        QCOMPARE(thumbnailStatus, 200);
        QCOMPARE(thumbnail, picture);

        QVERIFY(proxy.recorded.size() > secretFile.size());
        QVERIFY(!proxy.recorded.contains(settings->pin().toUtf8()));
        QVERIFY(!proxy.recorded.contains(issued));
        QVERIFY(!proxy.recorded.contains(token.toUtf8()));
        QVERIFY(!proxy.recorded.contains(secretFile.mid(100000, 64)));
        QVERIFY(!proxy.recorded.contains(picture));
        QVERIFY(!proxy.recorded.contains("secret.bin"));
    }

    // In clear only "/ping" is answered; everything else is refused before it is looked at, with a JSON
    // error. The PIN sent in clear costs no attempt and gets no token.
    void clearRequestsAreRefused_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("withPin");
        QTest::addColumn<int>("status");
        QTest::newRow("ping") << QByteArray("GET") << "/ping" << false << 200;
        QTest::newRow("ping, head") << QByteArray("HEAD") << "/ping" << false << 200;
        QTest::newRow("files") << QByteArray("GET") << "/files" << false << 403;
        QTest::newRow("pair") << QByteArray("POST") << "/pair" << true << 403;
        QTest::newRow("proof") << QByteArray("POST") << "/proof" << false << 403;
        QTest::newRow("download") << QByteArray("GET") << "/download/{id}" << false << 403;
        QTest::newRow("thumbnail") << QByteArray("GET") << "/thumbnail/{img}" << false << 403;
        QTest::newRow("delete") << QByteArray("DELETE") << "/files/{id}" << false << 403;
        QTest::newRow("unknown route") << QByteArray("GET") << "/nothing" << false << 403;
    }
    void clearRequestsAreRefused() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(bool, withPin);
        QFETCH(int, status);
        path.replace(QStringLiteral("{id}"), idOf(QStringLiteral("b.txt")))
            .replace(QStringLiteral("{img}"), idOf(QStringLiteral("IMG.JPG")));
        const QByteArray body = withPin ? pairBody(settings->pin()) : QByteArray();
        const int tokens = int(settings->issuedTokens().size());
        const QByteArray raw = rawExchange(
            method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.toUtf8() +
                "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body,
            10000, Transport::clear);
        QVERIFY2(raw.startsWith("HTTP/1.1 " + QByteArray::number(status)), raw.constData());
        if (status == 403) {
            QVERIFY2(raw.endsWith("\r\n\r\n"
                                  R"({"error":"tls_required"})"),
                     raw.constData());
            QVERIFY(raw.contains("\r\nContent-Type: application/json"));
            QVERIFY(raw.contains("\r\nAccess-Control-Allow-Origin: *\r\n"));
        }
        QCOMPARE(server->failedAttempts(), 0);
        QCOMPARE(int(settings->issuedTokens().size()), tokens);
        QCOMPARE(QFile::exists(shareDir + QStringLiteral("/b.txt")), true);
        // The same over TLS is served.
        if (method == "GET" && path == QLatin1String("/files"))
            QCOMPARE(send("GET", path, Auth::valid).status, 200);
    }

    // The relay tunnel client's hop on this machine may stay in clear when the host allows it.
    void clearLoopbackServesEverythingWhenAllowed() {
        server->setClearLoopback(true);
        const QByteArray raw = rawExchange("GET /files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                               token.toUtf8() + "\r\nConnection: close\r\n\r\n",
                                           10000, Transport::clear);
        QVERIFY2(raw.startsWith("HTTP/1.1 200"), raw.constData());
    }

    // The certificate served is the one kept in the secret store, and the same after a restart.
    void servesTheStoredIdentity() {
        const auto stored = HostIdentity::ensure(*settings->secretStore());
        QVERIFY(stored);
        QCOMPARE(server->fingerprint(), stored->fingerprint);
        const auto socket = connectEncrypted();
        QVERIFY(socket);
        QCOMPARE(socket->sessionProtocol(), QSsl::TlsV1_3);
        waitFor(server->stop());
        waitFor(server->start());
        QCOMPARE(server->fingerprint(), stored->fingerprint);
        QVERIFY(connectEncrypted());
    }
};

QTEST_GUILESS_MAIN(HostTlsTest)
#include "test_host_tls.moc"
