/*
 * Runs the host server together with real clients, a recording proxy and an impostor with a
 * certificate of its own. The first tests look at the bytes on the wire and at requests sent
 * without TLS. The later ones follow the pin: it is set by pairing or by the first proof of the
 * host, kept in a table owned by the test, and then decides whether another certificate at some
 * address is refused. Proofs are remembered by the client apart from the pins, so a test that
 * wants a second real proof has to forget the first.
 */
#include "host_server_fixture.h"
#include "receiving/client_service.h"
#include "sharing/host_identity.h"
#include "tls_proxies.h"
#include "utils/errors.h"
#include "wire_paths.h"

using protocol::RouteId;

// The host API over TLS: what crosses the network, and what is answered in clear.
class HostTlsTest : public HostServerFixture {
    Q_OBJECT

    // A client whose pins live in `pinned`.
    std::unique_ptr<ClientService> clientWith(QHash<QString, QByteArray> &pinned) {
        auto client = std::make_unique<ClientService>();
        // Both callbacks keep a reference to the caller's table, so it must outlive the client:
        // declare it first. An unknown id gives nullopt, which means "not pinned yet" and differs
        // from a stored but empty value.
        client->setPins({[&pinned](const QString &id) -> std::optional<QByteArray> {
                             if (!pinned.contains(id))
                                 return std::nullopt;
                             return pinned.value(id);
                         },
                         [&pinned](const QString &id, const QByteArray &pem) { pinned.insert(id, pem); }});
        return client;
    }

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Someone on the path sees neither the PIN, nor the token, nor a byte of a file or thumbnail.
    void nothingSecretCrossesInClear() {
        // Random content, so that a piece of it found in the recording could not be there by
        // chance.
        const QByteArray secretFile = randomBytes(256 * 1024);
        writeFile(shareDir + QStringLiteral("/secret.bin"), secretFile);
        waitFor(index->refresh());
        RecordingProxy proxy(quint16(server->port()));
        const QString viaProxy = QStringLiteral("https://127.0.0.1:%1").arg(proxy.port());
        // Despite its name this sends a POST when a body is given. It returns the status with the
        // whole body and goes through the proxy by way of `viaProxy`.
        const auto get = [&](const QString &path, const QByteArray &authorization,
                             const QByteArray &body = {}) {
            QNetworkRequest request{QUrl(viaProxy + path)};
            if (!authorization.isEmpty())
                request.setRawHeader("Authorization", authorization);
            if (!body.isEmpty())
                request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
            QNetworkReply *reply = body.isEmpty() ? network.get(request) : network.post(request, body);
            // The spy sees only signals sent after it is made, so a reply that has already
            // finished must not be waited for; that would take the full 30 seconds.
            QSignalSpy finished(reply, &QNetworkReply::finished);
            if (!reply->isFinished())
                finished.wait(30000);
            // The object is deleted only when control returns to the event loop, so it can still
            // be read in the return below.
            reply->deleteLater();
            return std::pair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                             reply->readAll());
        };
        const auto [pairStatus, paired] =
            get(testWire::pathText(RouteId::pair), {}, pairBody(settings->pin()));
        QCOMPARE(pairStatus, 200);
        const QByteArray issued = QJsonDocument::fromJson(paired).object().value("token").toString().toUtf8();
        QVERIFY(!issued.isEmpty());
        const QByteArray bearer = "Bearer " + issued;
        const auto [listStatus, list] = get(testWire::pathText(RouteId::files), bearer);
        QCOMPARE(listStatus, 200);
        QVERIFY(list.contains("secret.bin"));
        const auto [downloadStatus, downloaded] =
            get(testWire::pathText(RouteId::download) + idOf(QStringLiteral("secret.bin")), bearer);
        QCOMPARE(downloadStatus, 200);
        QCOMPARE(downloaded, secretFile);
        const auto [thumbnailStatus, thumbnail] =
            get(testWire::pathText(RouteId::thumbnail) + idOf(QStringLiteral("IMG.JPG")), bearer);
        QCOMPARE(thumbnailStatus, 200);
        QCOMPARE(thumbnail, picture);

        // Shows that the traffic really passed through the proxy: more than the 262,144 bytes of
        // the file were recorded. Without this the checks below would also pass on an empty
        // recording.
        QVERIFY(proxy.recorded.size() > secretFile.size());
        QVERIFY(!proxy.recorded.contains(settings->pin().toUtf8()));
        QVERIFY(!proxy.recorded.contains(issued));
        QVERIFY(!proxy.recorded.contains(token.toUtf8()));
        // A 64-byte piece from the middle is searched for because a large body can be split up on
        // its way, and then the whole file would not be found in one run even in clear.
        QVERIFY(!proxy.recorded.contains(secretFile.mid(100000, 64)));
        QVERIFY(!proxy.recorded.contains(picture));
        // The file list was fetched through the proxy as well, so names must not be readable
        // either.
        QVERIFY(!proxy.recorded.contains("secret.bin"));
    }

    // In clear only "/ping" is answered; everything else is refused before it is looked at, with a JSON
    // error. The PIN sent in clear costs no attempt and gets no token.
    void clearRequestsAreRefused_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        // When set, the request carries a body with the right PIN, which over TLS would pair.
        QTest::addColumn<bool>("withPin");
        QTest::addColumn<int>("status");
        QTest::newRow("ping") << QByteArray("GET") << testWire::pathText(RouteId::ping) << false << 200;
        QTest::newRow("ping, head") << QByteArray("HEAD") << testWire::pathText(RouteId::ping) << false
                                    << 200;
        QTest::newRow("files") << QByteArray("GET") << testWire::pathText(RouteId::files) << false << 403;
        QTest::newRow("pair") << QByteArray("POST") << testWire::pathText(RouteId::pair) << true << 403;
        QTest::newRow("proof") << QByteArray("POST") << testWire::pathText(RouteId::proof) << false << 403;
        QTest::newRow("download") << QByteArray("GET") << testWire::pathText(RouteId::download, "{id}")
                                  << false << 403;
        QTest::newRow("thumbnail") << QByteArray("GET") << testWire::pathText(RouteId::thumbnail, "{img}")
                                   << false << 403;
        // "/files/{id}" and "/nothing" are deliberately not routes.
        QTest::newRow("delete") << QByteArray("DELETE") << "/files/{id}" << false << 403;
        // Expects 403 and not 404, since the refusal comes before the path is matched to a route.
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
        // Taken before the request, to show afterwards that the right PIN sent in clear added no
        // token.
        const int tokens = int(settings->issuedTokens().size());
        // Written by hand so that it goes out without TLS. The bearer token is a valid one, so a
        // refusal can only come from the missing encryption. "Connection: close" asks the server
        // to end the connection after its answer.
        const QByteArray raw = rawExchange(
            method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.toUtf8() +
                "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body,
            10000, Transport::clear);
        QVERIFY2(raw.startsWith("HTTP/1.1 " + QByteArray::number(status)), raw.constData());
        if (status == 403) {
            // The two literals join into one, so the JSON must follow the blank line directly and
            // be the last thing sent.
            QVERIFY2(raw.endsWith("\r\n\r\n"
                                  R"({"error":"tls_required"})"),
                     raw.constData());
            QVERIFY(raw.contains("\r\nContent-Type: application/json"));
            QVERIFY(raw.contains("\r\nAccess-Control-Allow-Origin: *\r\n"));
        }
        QCOMPARE(server->failedAttempts(), 0);
        QCOMPARE(int(settings->issuedTokens().size()), tokens);
        // The DELETE row names this very file, which must still be on the disk.
        QCOMPARE(QFile::exists(shareDir + QStringLiteral("/b.txt")), true);
        // The same over TLS is served.
        if (method == "GET" && path == testWire::pathText(RouteId::files))
            QCOMPARE(send("GET", path, Auth::valid).status, 200);
    }

    // The relay tunnel client's hop on this machine may stay in clear when the host allows it.
    void clearLoopbackServesEverythingWhenAllowed() {
        // Has to be set before the request. The same request for the file list gets 403 in the
        // rows above, where clear loopback is not allowed.
        server->setClearLoopback(true);
        const QByteArray raw = rawExchange(testWire::requestLine("GET", testWire::path(RouteId::files)) +
                                               "Host: x\r\nAuthorization: Bearer " + token.toUtf8() +
                                               "\r\nConnection: close\r\n\r\n",
                                           10000, Transport::clear);
        QVERIFY2(raw.startsWith("HTTP/1.1 200"), raw.constData());
    }

    // Pairing pins the host's certificate and gives both sides the same code. A device in the middle with
    // a certificate of its own then gets nothing, not even a request line, and is named as not the paired
    // device; the host on its own address still works.
    void pinnedAtPairing() {
        QHash<QString, QByteArray> pinned;
        auto client = clientWith(pinned);
        const QString hostUrl = base();
        const QString hostId = settings->deviceId();
        // Made before pairing, because the signal is sent while the pairing request is handled.
        QSignalSpy hostPaired(server.get(), &HostServer::devicePaired);
        const QString issued = waitFor(client->pair(hostUrl, settings->pin(), "0a1b2c3d", "Tablet"));
        // Comes after `pair`, as it needs the issued token. It stores the certificate under the
        // host's id and returns the code to show.
        const std::optional<QString> code = client->pinPaired(hostId, issued);
        QVERIFY(code);
        QCOMPARE(hostPaired.size(), 1);
        QCOMPARE(hostPaired.first().at(1).toString(), *code);
        // The code depends on the certificate's fingerprint and on the token, so it ties both
        // sides to the same certificate and the same pairing.
        QCOMPARE(*code, HostIdentity::pairingCode(*server->fingerprint(), issued.toUtf8()));
        // The table holds the certificate as PEM text, while the fingerprint is the SHA-256 digest
        // of the certificate, so it is parsed and hashed before comparing.
        QCOMPARE(QSslCertificate(pinned.value(hostId)).digest(QCryptographicHash::Sha256),
                 *server->fingerprint());

        const auto other = HostIdentity::generate();
        ImpostorServer middle(other->certificatePem, other->keyPem);
        const QString middleUrl = QStringLiteral("https://127.0.0.1:%1").arg(middle.serverPort());
        QSignalSpy refused(client.get(), &ClientService::proofRefused);
        bool notPaired = false;
        try {
            runTask(client->proveHost(middleUrl, issued, hostId));
        } catch (const ProofError &error) {
            // The type alone is not enough: a ProofError with another message leaves the flag
            // false and the test fails.
            notPaired = error.message() == ClientService::notPairedDeviceMessage;
        }
        QVERIFY(notPaired);
        QCOMPARE(refused.size(), 1);
        QCOMPARE(refused.first().at(0).toString(), middleUrl);
        // Gives bytes still on their way time to arrive, so that an empty buffer means nothing was
        // sent.
        QTest::qWait(100);
        QVERIFY2(middle.received.isEmpty(), middle.received.constData());
        // A refused proof must not be remembered, or later requests would go to the impostor with
        // the token.
        QVERIFY(!client->isProven(middleUrl, issued));

        // The attempt at the impostor must not have replaced the pin, so the real host still
        // passes the proof and lists its five files.
        waitFor(client->proveHost(hostUrl, issued, hostId));
        QCOMPARE(waitFor(client->listFiles(hostUrl, issued, std::chrono::seconds(10))).size(), 5);
    }

    // At a pinned address where another certificate now answers, a download, small (through the network
    // manager) or large (on a socket of its own), fails in the handshake and sends not even a request line.
    void downloadFromAnotherCertificateSendsNothing_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("paired"); // pinned at pairing, or at the first proof of an older peer
        QTest::newRow("small, first proof") << qint64(64 * 1024) << false;
        QTest::newRow("large, first proof") << qint64(5 * 1024 * 1024) << false;
        QTest::newRow("small, paired") << qint64(64 * 1024) << true;
        QTest::newRow("large, paired") << qint64(5 * 1024 * 1024) << true;
    }
    void downloadFromAnotherCertificateSendsNothing() {
        QFETCH(qint64, size);
        QFETCH(bool, paired);
        writeFile(shareDir + QStringLiteral("/film.bin"), randomBytes(size));
        waitFor(index->refresh());
        SharedFile file = *index->fileById(idOf(QStringLiteral("film.bin")));
        // The description the client works from then has no path on the host's disk and leaves
        // only the network to get the file by.
        file.absolutePath.clear();
        QHash<QString, QByteArray> pinned;
        auto client = clientWith(pinned);
        const QString hostUrl = base();
        const quint16 port = quint16(server->port());
        // Unless the row pairs anew, the token the fixture already holds is used, which the client
        // has no pin for yet.
        QString held = token;
        if (paired) {
            held = waitFor(client->pair(hostUrl, settings->pin(), "0a1b2c3d", "Tablet"));
            QVERIFY(client->pinPaired(settings->deviceId(), held));
        }
        // Without pairing this proof is what sets the pin. It also has to succeed while the real
        // host still listens, so that the download later starts from an address already proven.
        waitFor(client->proveHost(hostUrl, held, settings->deviceId()));
        QVERIFY(pinned.contains(settings->deviceId()));

        // Frees the port, which the impostor takes over below.
        waitFor(server->stop());
        const auto other = HostIdentity::generate();
        ImpostorServer middle(other->certificatePem, other->keyPem);
        // The impostor already listens on a port of its own once constructed. It is closed and
        // opened again on the host's old port, so the client meets the other certificate at the
        // address it has proven.
        middle.close();
        QVERIFY(middle.listen(QHostAddress::LocalHost, port));
        const QString part = dir->filePath(QStringLiteral("film.bin.part"));
        bool failed = false;
        try {
            runTask(client->downloadPart(hostUrl, held, file, part, {}, {}));
        } catch (const NetworkError &) {
            // Only a NetworkError counts. A download that ends normally leaves the flag false and
            // fails the test.
            failed = true;
        }
        QVERIFY(failed);
        QTest::qWait(100);
        QVERIFY2(middle.received.isEmpty(), middle.received.constData());
        // QFileInfo reports 0 for a missing file too, so the part file may be absent or empty but
        // must hold no data.
        QCOMPARE(QFileInfo(part).size(), 0);
    }

    // A peer saved before hosts had certificates is pinned at its first address that passes the proof.
    void olderPeerPinnedAtItsFirstProof() {
        QHash<QString, QByteArray> pinned;
        auto client = clientWith(pinned);
        const QString hostId = settings->deviceId();
        const auto other = HostIdentity::generate();
        ImpostorServer middle(other->certificatePem, other->keyPem);
        const QString middleUrl = QStringLiteral("https://127.0.0.1:%1").arg(middle.serverPort());
        // No pairing comes before this, so the table is still empty and the proof itself has to
        // fill it.
        waitFor(client->proveHost(base(), token, hostId));
        QCOMPARE(QSslCertificate(pinned.value(hostId)).digest(QCryptographicHash::Sha256),
                 *server->fingerprint());
        // Drops the remembered proofs but not the pin, which lives in `pinned`. The next call
        // therefore has to prove the host again and compare its certificate with the pin.
        client->forgetAllProofs();
        QVERIFY_THROWS_EXCEPTION(ProofError, runTask(client->proveHost(middleUrl, token, hostId)));
        QVERIFY(middle.received.isEmpty());
    }

    // Behind the pinned certificate a refused proof is the paired device that no longer knows the token.
    void pinnedHostRefusingTheTokenHasExpiredThePairing() {
        QHash<QString, QByteArray> pinned;
        auto client = clientWith(pinned);
        const QString hostId = settings->deviceId();
        waitFor(client->proveHost(base(), token, hostId));
        // Otherwise the earlier proof could still stand and the host would not be asked about the
        // token again.
        client->forgetAllProofs();
        // The host forgets its tokens while the client goes on using the old one, and the
        // certificate stays the pinned one.
        waitFor(settings->clearTokens());
        QSignalSpy expired(client.get(), &ClientService::tokenRefused);
        QString message;
        try {
            // Expects TokenRefused, not the ProofError that a foreign certificate causes. If
            // nothing is thrown, `message` stays empty and the comparison below fails.
            runTask(client->proveHost(base(), token, hostId));
        } catch (const TokenRefused &error) {
            message = error.message();
        }
        QCOMPARE(message, QStringLiteral("Pairing expired — re-pair."));
        QCOMPARE(expired.size(), 1);
    }

    // The certificate served is the one kept in the secret store, and the same after a restart.
    void servesTheStoredIdentity() {
        const auto stored = HostIdentity::ensure(*settings->secretStore());
        QVERIFY(stored);
        // Had `ensure` made a new identity instead of returning the stored one, its fingerprint
        // would differ from the one the running server reports.
        QCOMPARE(server->fingerprint(), stored->fingerprint);
        const auto socket = connectEncrypted();
        QVERIFY(socket);
        // Asks for exactly TLS 1.3; a connection settled on an older version fails here.
        QCOMPARE(socket->sessionProtocol(), QSsl::TlsV1_3);
        waitFor(server->stop());
        waitFor(server->start());
        // Clients pin this certificate, so a new one after a restart would make them all refuse
        // the host.
        QCOMPARE(server->fingerprint(), stored->fingerprint);
        QVERIFY(connectEncrypted());
    }
};

QTEST_GUILESS_MAIN(HostTlsTest)
#include "test_host_tls.moc"
