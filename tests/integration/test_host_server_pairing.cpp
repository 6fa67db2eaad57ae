/*
 * Posts pairing requests to a running host server and checks the answer, the token it issues and
 * the count of failed attempts. The data-driven test covers single bodies, while the others send a
 * run of wrong PINs and watch the lock begin, refuse the right PIN and end. The failure count and
 * the lock live in the server object and carry over from request to request, so the order of the
 * requests within a test matters. The last test drives the server with its own clock, so that
 * locks of up to ten minutes take no real time.
 */
#include "host_server_fixture.h"
#include "wire_paths.h"

using protocol::RouteId;

// Pairing with the PIN and the lock after wrong PINs.
class HostServerPairingTest : public HostServerFixture {
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row too, so a row in `pairing` can expect exactly one
    // failed attempt whatever the rows before it did.
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // The rows hold placeholders because `pairing` fills in the stored PIN. An expected status of
    // 401 leaves the device columns empty, as they are not read then.
    void pairing_data() {
        QTest::addColumn<QByteArray>("body"); // {pin} stands for the stored PIN
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("deviceName");

        QTest::newRow("exact") << QByteArray(R"({"pin":"{pin}","deviceId":"0a1b2c3d","deviceName":"Tablet"})")
                               << 200 << "0a1b2c3d"
                               << "Tablet";
        // The PIN is accepted with blanks around it, and a device that sends no name is stored as
        // "Unknown device".
        QTest::newRow("spaces around")
            << QByteArray(R"({"pin":"  {pin} ","deviceId":"0a1b2c3d"})") << 200 << "0a1b2c3d"
            << "Unknown device";
        // In the raw literal `\n` is a backslash and an n, which the JSON parser turns into a
        // newline. A real line break there would make the JSON invalid.
        QTest::newRow("trailing newline")
            << QByteArray(R"({"pin":"{pin}\n","deviceName":"Tablet"})") << 200 << ""
            << "Tablet";
        QTest::newRow("no device") << QByteArray(R"({"pin":"{pin}"})") << 200 << ""
                                   << "Unknown device";
        // The digits are right but stand without quotes, so the value is no JSON string and must
        // be refused.
        QTest::newRow("pin as number") << QByteArray(R"({"pin":{pin},"deviceId":"0a1b2c3d"})") << 401 << ""
                                       << "";
        QTest::newRow("wrong pin") << QByteArray(R"({"pin":"000000x"})") << 401 << ""
                                   << "";
        QTest::newRow("pin one digit short") << QByteArray(R"({"pin":"{short}"})") << 401 << ""
                                             << "";
        QTest::newRow("no pin") << QByteArray(R"({"deviceId":"0a1b2c3d"})") << 401 << ""
                                << "";
        QTest::newRow("not json") << QByteArray("pin={pin}") << 401 << ""
                                  << "";
        QTest::newRow("json array") << QByteArray(R"(["{pin}"])") << 401 << ""
                                    << "";
        QTest::newRow("empty body") << QByteArray() << 401 << ""
                                    << "";
        // The PIN is right, yet the padding of 71,680 bytes takes the body over 65,536, so it must
        // not pair.
        QTest::newRow("body over 64 KiB") << QByteArray(R"({"pin":"{pin}","pad":"{pad}"})") << 401 << ""
                                          << "";
    }

    void pairing() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, deviceId);
        QFETCH(QString, deviceName);
        const QByteArray pin = settings->pin().toUtf8();
        body.replace("{pin}", pin)
            .replace("{short}", pin.left(5))
            .replace("{pad}", QByteArray(70 * 1024, 'a'));
        // A snapshot, compared as a whole later, so tokens that exist before the request do not
        // disturb the check.
        const QStringList before = settings->issuedTokens();
        const Reply reply = send("POST", testWire::pathText(RouteId::pair), Auth::none, body);
        QCOMPARE(reply.status, status);
        checkCrossOriginHeaders(reply);
        QVERIFY(reply.header("content-type").startsWith("application/json"));
        // A wrong PIN, a missing one and an unreadable body give the same answer and each cost one
        // attempt. The checks below need an issued token, so the refused rows stop here.
        if (status == 401) {
            QCOMPARE(reply.body, QByteArray(R"({"error":"invalid_pin"})"));
            QCOMPARE(server->failedAttempts(), 1);
            QCOMPARE(settings->issuedTokens(), before);
            return;
        }
        // The anchors at both ends allow no further field or spacing, and the group captures the
        // 24 lower-case hex digits of the token.
        const char *pattern = "^\\{\"token\":\"([0-9a-f]{24})\",\"name\":\"My Device\"\\}$";
        const QRegularExpression form(QString::fromLatin1(pattern));
        const auto match = form.match(QString::fromUtf8(reply.body));
        QVERIFY2(match.hasMatch(), reply.body.constData());
        const QString issued = match.captured(1);
        // Must hold before the device is looked up: QVERIFY leaves the test on failure, so the
        // result below is not dereferenced for an unknown token.
        QVERIFY(settings->issuedTokens().contains(issued));
        QCOMPARE(settings->deviceForToken(issued)->id, deviceId);
        QCOMPARE(settings->deviceForToken(issued)->name, deviceName);
        QCOMPARE(server->failedAttempts(), 0);
        // Set before the Auth::valid request, which is there to show that the new token opens the
        // file list.
        token = issued;
        QCOMPARE(send("GET", testWire::pathText(RouteId::files), Auth::valid).status, 200);
    }

    void fiveFailuresLockPairingForEveryone() {
        for (int i = 1; i <= 5; ++i) {
            const Reply reply =
                send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody("999999x"));
            // The fifth wrong PIN is still judged and gets 401. The lock it starts shows only in
            // the next answer.
            QCOMPARE(reply.status, 401);
            QCOMPARE(reply.body, QByteArray(R"({"error":"invalid_pin"})"));
        }
        QCOMPARE(server->failedAttempts(), 5);
        QVERIFY(server->lockedUntil());

        // Another client, on its own connection, with the right PIN.
        QNetworkAccessManager other;
        const Reply locked = send("POST", testWire::pathText(RouteId::pair), Auth::none,
                                  pairBody(settings->pin()), {}, &other);
        QCOMPARE(locked.status, 429);
        checkCrossOriginHeaders(locked);
        const QJsonObject object = QJsonDocument::fromJson(locked.body).object();
        // QJsonObject returns its keys sorted, so this proves which fields there are but not their
        // order on the wire, which the next check covers.
        QCOMPARE(object.keys(), QStringList({"error", "retryAfter"}));
        QVERIFY(locked.body.startsWith(R"({"error":"locked","retryAfter":)"));
        // A missing field or one that is not a number becomes -1 and fails the range check. The
        // range is needed because the real clock runs here and part of the 30 seconds may be gone.
        const int retryAfter = object.value("retryAfter").toInt(-1);
        QVERIFY2(retryAfter >= 1 && retryAfter <= 30, locked.body.constData());
        // An attempt during the lock is not counted, so the count stays at five.
        QCOMPARE(server->failedAttempts(), 5);

        // The lock belongs to the server object, not to the listener.
        waitFor(server->stop());
        waitFor(server->start());
        QCOMPARE(
            send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody(settings->pin())).status,
            429);
    }

    void fourFailuresThenSuccessStartsCountingAgain() {
        for (int i = 0; i < 4; ++i)
            QCOMPARE(send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody("1")).status, 401);
        QCOMPARE(server->failedAttempts(), 4);
        QCOMPARE(
            send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody(settings->pin())).status,
            200);
        QCOMPARE(server->failedAttempts(), 0);
        QVERIFY(!server->lockedUntil());
        // Without the reset the first of these would be the fifth failure in a row and start a
        // lock, and the next would get 429 instead of 401.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody("1")).status, 401);
        QVERIFY(!server->lockedUntil());
        QCOMPARE(
            send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody(settings->pin())).status,
            200);
    }

    void lockGrowsToItsCapWithTime() {
        QDateTime now = QDateTime::currentDateTime();
        // The lambda captures `now` by reference, so each assignment below moves the server's time
        // at once.
        server->setClock([&now] { return now; });
        struct Step {
            int failures;
            int lockSeconds;
        };
        int failures = 0;
        // The first number is the total of failures so far. The lock doubles at every fifth
        // failure: 30 seconds at 5, 60 at 10, 480 at 25. At 30 failures doubling would give 960,
        // so the cap of 600 applies. Between those points, as at 6, a failure starts a lock of the
        // same length again.
        for (const Step step : {Step{5, 30},
                                {6, 30},
                                {10, 60},
                                {15, 120},
                                {20, 240},
                                {25, 480},
                                {30, 600},
                                {31, 600},
                                {45, 600}}) {
            // `failures` carries over between steps, so going from 5 to 6 sends one wrong PIN and
            // going from 31 to 45 sends fourteen.
            while (failures < step.failures) {
                // Each failure comes after the previous lock has run out, so it is judged.
                if (server->lockedUntil())
                    now = server->lockedUntil()->addSecs(1);
                QCOMPARE(send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody("nope")).status,
                         401);
                ++failures;
            }
            QCOMPARE(server->failedAttempts(), step.failures);
            QCOMPARE(now.secsTo(*server->lockedUntil()), step.lockSeconds);
            // The right PIN is refused as well and adds nothing to the count; otherwise the total
            // checked in the next step would be off.
            const Reply locked =
                send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody(settings->pin()));
            QCOMPARE(locked.status, 429);
            // Asked the moment the lock began: all of it is left, and no more.
            QCOMPARE(QJsonDocument::fromJson(locked.body).object().value("retryAfter").toInt(),
                     step.lockSeconds);
        }
        // One millisecond before the end the remainder is rounded up to 1, so a client is not told
        // to retry after 0 seconds.
        now = server->lockedUntil()->addMSecs(-1);
        QCOMPARE(QJsonDocument::fromJson(
                     send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody("x")).body)
                     .object()
                     .value("retryAfter")
                     .toInt(),
                 1);
        // The lock does not include its end: at exactly that instant the PIN is judged again, and
        // success clears the count.
        now = *server->lockedUntil();
        QCOMPARE(
            send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody(settings->pin())).status,
            200);
        QCOMPARE(server->failedAttempts(), 0);
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it.
QTEST_GUILESS_MAIN(HostServerPairingTest)
#include "test_host_server_pairing.moc"
