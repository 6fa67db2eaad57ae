/*
 * Drives the host's listener through starts, stops, limits and bad input, and checks that it
 * neither hangs nor stops serving. Many tests write to raw sockets, because a regular HTTP client
 * would not send malformed requests, stop reading midway or drop the connection on cue. Where a
 * test needs other limits, or another system's way of polling, it fills a HostServer::Limits and
 * calls restartWith before connecting. A closing ping shows in many tests that the listener came
 * through.
 */
#include "host_server_fixture.h"
#include "platform/listen_socket.h"
#include "wire_paths.h"

#include <QLoggingCategory>
#include <QScopeGuard>

#include <microhttpd.h>

using protocol::RouteId;

namespace {
// Rows for each system's way of reading first requests, in clear and over TLS.
void systemsAndTransports() {
    QTest::addColumn<int>("system");
    QTest::addColumn<bool>("encrypted");
    // Two transports by two systems give four rows, named like "Linux, tls". The system travels as
    // an int, which the tests cast back to the enum.
    for (const bool encrypted : {false, true}) {
        const char *transport = encrypted ? "tls" : "clear";
        QTest::addRow("Linux, %s", transport) << int(HostListener::System::linuxKernel) << encrypted;
        QTest::addRow("Windows, %s", transport) << int(HostListener::System::windows) << encrypted;
    }
}
} // namespace

// The listener: ports, starting and stopping, the request log, connections cut or malformed.
class HostServerListenerTest : public HostServerFixture {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Windows has no epoll: a listener that asks the library for it there can't start. Each system's way
    // of waiting is also run here, where the library has them all, and serves.
    // The front reads first requests on every system: woken by the kernel per arrival where epoll is, by
    // paced polling elsewhere.
    void pollingSuitsTheSystem_data() {
        QTest::addColumn<int>("system");
        QTest::addColumn<bool>("epoll");
        QTest::addColumn<int>("preRead");
        QTest::newRow("Linux") << int(HostListener::System::linuxKernel) << true
                               << int(HostListener::PreRead::edgeTriggered);
        QTest::newRow("Windows") << int(HostListener::System::windows) << false
                                 << int(HostListener::PreRead::paced);
        QTest::newRow("other") << int(HostListener::System::otherPosix) << false
                               << int(HostListener::PreRead::paced);
    }
    void pollingSuitsTheSystem() {
        QFETCH(int, system);
        QFETCH(bool, epoll);
        QFETCH(int, preRead);
        // The system is passed in rather than taken from the build, so each row's choice can be
        // checked on whatever machine runs the test.
        const auto chosen = HostListener::pollingFlag(HostListener::System(system));
        QCOMPARE(bool(chosen & MHD_USE_EPOLL), epoll);
        QCOMPARE(int(HostListener::preReadOn(HostListener::System(system))), preRead);
        // One of these must be set on every system. With none of them libmicrohttpd waits with
        // select, whose FD_SETSIZE bounds the connections it can watch.
        QVERIFY(chosen & (MHD_USE_EPOLL | MHD_USE_POLL | MHD_USE_AUTO));
        HostServer::Limits limits;
        // Makes the restarted server use the row's way of waiting, whatever system it really runs
        // on.
        limits.system = HostListener::System(system);
        restartWith(limits);
        QVERIFY(server->isListening());
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }

    void takenPortFallsBackToAFreeOne() {
        QTcpServer holder;
        // Port 0 lets the system pick a free port. The holder listens on all IPv4 addresses, as
        // the server does, so the two collide, and it lives until the end of the test.
        QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
        waitFor(server->stop());
        // A stopped server reports port 0 and not the last one it had, so callers can't mistake an
        // old port for an open one.
        QCOMPARE(server->port(), 0);
        QVERIFY(!server->isListening());
        // Set while the server is stopped, so the start below is the first to try it.
        server->setPreferredPort(holder.serverPort());
        // Has to exist before the start, or the line about listening would be missed.
        LogCapture log;
        waitFor(server->start());
        QVERIFY(server->isListening());
        QVERIFY(server->port() > 0);
        QVERIFY(server->port() != holder.serverPort());
        // The log must name the port really in use, not the preferred one that was taken.
        QVERIFY(LogCapture::lines().contains(
            QStringLiteral("HostServer listening on 0.0.0.0:%1").arg(server->port())));
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }

    void startAndStopAlternate() {
        const int first = server->port();
        waitFor(server->start()); // already open: nothing changes
        QCOMPARE(server->port(), first);
        for (int i = 0; i < 3; ++i) {
            waitFor(server->stop());
            // Stopping a stopped server must still complete, otherwise whoever waits for the
            // second stop would wait in vain.
            waitFor(server->stop());
            QVERIFY(!server->isListening());
            // The text comes from rawExchange and not from the server: it says that no connection
            // was made, so the port is really closed and not merely silent.
            QCOMPARE(
                rawExchange(testWire::requestLine("GET", testWire::path(RouteId::ping), "HTTP/1.0") + "\r\n",
                            500),
                QByteArray("not connected"));
            waitFor(server->start());
            QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
        }
    }

    // A line per request costs a busy host a good part of its requests per second: written only when
    // asked for.
    void requestLogIsOffUnlessAskedFor() {
        LogCapture log;
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
        QCOMPARE(send("GET", testWire::pathText(RouteId::files), Auth::valid).status, 200);
        // A request refused as malformed must stay out of the log as well, although it never gets
        // as far as a route.
        QCOMPARE(rawExchange("GET /pi ng HTTP/1.1\r\nHost: x\r\n\r\n", 10000, Transport::clear).left(12),
                 QByteArray("HTTP/1.1 400"));
        QVERIFY2(LogCapture::lines().filter(QStringLiteral("HostServer request: ")).isEmpty(),
                 qPrintable(LogCapture::lines().join(u'\n')));
    }

    void requestLogNamesEveryRequestButNoSecret() {
        LogCapture log;
        QLoggingCategory::setFilterRules(QStringLiteral("sendwick.host.requests.debug=true"));
        // Filter rules hold for the whole process. The guard resets them even when a failing check
        // leaves the function early, so later tests don't inherit the request log.
        const auto rulesBack = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        QCOMPARE(send("GET", testWire::pathText(RouteId::files) + "?sort=name", Auth::valid).status, 200);
        // Pairing sends the PIN in the request and gets a token in the reply, so both kinds of
        // secret pass through the host while the log is being captured.
        QCOMPARE(
            send("POST", testWire::pathText(RouteId::pair), Auth::none, pairBody(settings->pin())).status,
            200);
        QCOMPARE(send("GET", "/elsewhere").status, 404);
        const QStringList lines = LogCapture::lines().filter(QStringLiteral("HostServer request: "));
        // Each send returns with its reply before the next begins, so the lines stand in the order
        // of the requests and can be checked by position.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].contains(" GET 200 " + testWire::pathText(RouteId::files) + "?sort=name"),
                 qPrintable(lines[0]));
        QVERIFY2(lines[1].contains(" POST 200 " + testWire::pathText(RouteId::pair)), qPrintable(lines[1]));
        QVERIFY2(lines[2].contains(QStringLiteral(" GET 404 /elsewhere")), qPrintable(lines[2]));
        // Goes through everything captured and not just the request lines, since a secret could
        // slip into another message too.
        for (const QString &line : LogCapture::lines()) {
            QVERIFY(!line.contains(token));
            QVERIFY(!line.contains(settings->pin()));
            for (const QString &issued : settings->issuedTokens())
                QVERIFY(!line.contains(issued));
        }
    }

    void stopCutsAnOpenDownload() {
        const qsizetype size = 64 * 1024 * 1024;
        writeFile(shareDir + QStringLiteral("/huge.bin"), QByteArray(size, 'h'));
        waitFor(index->refresh());
        const auto connected = connectEncrypted();
        QVERIFY(connected);
        QSslSocket &socket = *connected;
        socket.setReadBufferSize(64 * 1024); // a slow reader: the server can't finish
        socket.write(testWire::requestLine("GET", testWire::path(RouteId::download) +
                                                      idOf(QStringLiteral("huge.bin")).toUtf8()) +
                     "Host: x\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 0, 10000);
        // Peeking leaves the bytes in the buffer, so they are still there for the count further
        // down.
        QVERIFY(socket.peek(12).startsWith("HTTP/1.1 200"));

        QElapsedTimer timer;
        timer.start();
        waitFor(server->stop());
        // The client has stopped reading, so a stop that let the download finish first would never
        // return. The bound shows that it cuts the transfer instead.
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY(!server->isListening());

        qint64 received = 0;
        // Zero lifts the limit on the buffer, so that whatever was already under way can be read
        // until the connection ends.
        socket.setReadBufferSize(0);
        QElapsedTimer drain;
        drain.start();
        while (socket.state() == QAbstractSocket::ConnectedState && drain.elapsed() < 10000) {
            socket.waitForReadyRead(100);
            received += socket.readAll().size();
        }
        // Picks up bytes that arrived together with the close, after the last read in the loop.
        received += socket.readAll().size();
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        // The count includes the response headers, which can only make it larger. Staying under
        // the file's size therefore proves that the body was cut short.
        QVERIFY2(received < size, QByteArray::number(received).constData());
    }

    void stopRacingRequestsNeverHangs() {
        // Requests caught at every stage (being read, waiting for the main loop, answered, sending) when the
        // listener closes.
        for (int round = 0; round < 30; ++round) {
            // Declared inside the loop, so the clients of a round stay open across the stop and
            // the start and go away only afterwards.
            std::vector<std::unique_ptr<QSslSocket>> sockets;
            for (int i = 0; i < 4; ++i) {
                auto socket = connectEncrypted();
                QVERIFY(socket);
                socket->write(testWire::requestLine("GET", testWire::path(RouteId::download) +
                                                               idOf(QStringLiteral("b.txt")).toUtf8()) +
                              "Host: x\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n");
                socket->flush();
                sockets.push_back(std::move(socket));
            }
            // Gives the main loop 0 to 5 turns before the stop, none in round 0 and five in round
            // 11, so that the stop catches the requests at different stages.
            for (int spin = 0; spin < round % 6; ++spin)
                QCoreApplication::processEvents();
            if (round % 3 == 0)
                sockets.front()->abort(); // a client gone while its request is handled
            waitFor(server->stop());
            waitFor(server->start());
        }
        // Runs what the last rounds may have left queued for the main loop, so that a late
        // callback does its work here, before the final ping.
        QCoreApplication::processEvents();
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }

    void clientGoneBeforeTheAnswer() {
        const QByteArray request = testWire::requestLine("GET", testWire::path(RouteId::download) +
                                                                    idOf(QStringLiteral("b.txt")).toUtf8()) +
                                   "Host: x\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n";
        for (int i = 0; i < 20; ++i) {
            const auto connected = connectEncrypted();
            QVERIFY(connected);
            QSslSocket &socket = *connected;
            socket.write(request);
            socket.flush();
            socket.waitForBytesWritten(1000);
            if (i % 2)
                QCoreApplication::processEvents(); // let some requests reach their handler first
            socket.abort();
        }
        // How many of the 20 requests get through depends on timing, and records for the same file
        // and device are merged within a minute, so the check asks for at least one record and no
        // exact number.
        QTRY_VERIFY_WITH_TIMEOUT(settings->shareRecords().size() > 0, 10000);
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }

    // A client may shut its sending side right after its request (over TLS without a close notice, as a
    // socket's shutdown does): the answer still comes, in either transport and each system's way of
    // reading first requests.
    void requestFollowedByTheEndOfSendingIsAnswered_data() { systemsAndTransports(); }
    void requestFollowedByTheEndOfSendingIsAnswered() {
        QFETCH(int, system);
        QFETCH(bool, encrypted);
        HostServer::Limits limits;
        limits.system = HostListener::System(system);
        restartWith(limits);
        // Held as the base class, since QSslSocket is a QTcpSocket too; the rest of the test is
        // then the same for both transports.
        std::unique_ptr<QTcpSocket> connected = connectWith(encrypted ? Transport::tls : Transport::clear);
        QVERIFY(connected);
        QTcpSocket &socket = *connected;
        socket.write(testWire::requestLine("GET", testWire::path(RouteId::ping)) +
                     "Host: x\r\nConnection: close\r\n\r\n");
        socket.flush();
        // waitForBytesWritten also returns false when flush has already sent everything, so an
        // empty write buffer counts as success.
        QVERIFY(socket.waitForBytesWritten(5000) || socket.bytesToWrite() == 0);
        // Works on the descriptor because Qt's sockets have no call that closes only the sending
        // side.
        shutdownSending(socket.socketDescriptor());
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
            // Keeps the event loop turning while it waits. A blocking wait on the socket would
            // hold up the thread that the host's main-loop work runs on.
            QTest::qWait(10);
            received += socket.readAll();
        }
        received += socket.readAll();
        QVERIFY2(received.startsWith("HTTP/1.1 200"), received.constData());
        // The body is a JSON object, so the closing brace shows that the answer arrived to its
        // end.
        QVERIFY2(received.endsWith("}"), received.constData());
    }

    // Each system's way of reading first requests (see pollingSuitsTheSystem).
    void malformedRequestsAreRefused_data() {
        QTest::addColumn<int>("system");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer"); // the start of the answer before the connection is closed

        // Two systems are enough: the third, otherPosix, reads first requests in the paced way
        // too, as Windows does.
        for (const auto &[name, system] : {std::pair("Linux", HostListener::System::linuxKernel),
                                           std::pair("Windows", HostListener::System::windows)}) {
            const auto row = [name](const char *what) -> QTestData & {
                return QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(name, what)));
            };
            row("garbage line") << int(system) << QByteArray("GARBAGE\r\n\r\n") << QByteArray("HTTP/1.1 400");
            // Not a route: the target itself is malformed.
            row("space in target") << int(system) << QByteArray("GET /pi ng HTTP/1.1\r\nHost: x\r\n\r\n")
                                   << QByteArray("HTTP/1.1 400");
            row("no version") << int(system)
                              << ("GET " + testWire::path(RouteId::ping) + "\r\nHost: x\r\n\r\n")
                              << QByteArray("HTTP/1.1 400");
            row("header without colon")
                << int(system)
                << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping)) +
                              "Host: x\r\nNoColonHere\r\n\r\n")
                << QByteArray("HTTP/1.1 400");
            // HTTP/1.1 makes the Host header mandatory, so this otherwise complete request is
            // refused.
            row("http/1.1 without host")
                << int(system)
                << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping)) + "\r\n")
                << QByteArray("HTTP/1.1 400");
            row("bad content length")
                << int(system)
                << QByteArray(testWire::requestLine("POST", testWire::path(RouteId::pair)) +
                              "Host: x\r\nContent-Length: banana\r\n\r\n")
                << QByteArray("HTTP/1.1 400");
        }
    }

    void malformedRequestsAreRefused() {
        QFETCH(int, system);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        HostServer::Limits limits;
        limits.system = HostListener::System(system);
        restartWith(limits);
        // Judged by the front, which reads first requests that come in clear.
        const QByteArray received = rawExchange(request, 10000, Transport::clear);
        // After a request that can't be parsed there is no telling where the next one begins, so
        // the connection must be closed and not reused.
        QVERIFY2(peerClosed, received.constData());
        QVERIFY2(received.startsWith(answer), received.constData());
        // With the headers every answer carries, which the library's own refusals lack.
        QVERIFY2(received.contains("\r\nAccess-Control-Allow-Origin: *\r\n"), received.constData());
        // Malformed requests are not counted as failed attempts, not even the one addressed to the
        // pairing route.
        QCOMPARE(server->failedAttempts(), 0);
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }

    // Past its address's cap, with every connection it has open being answered, a connection is told why
    // it is refused; once one of them is gone the address is served again.
    void connectionOverTheAddressCapIsAnswered_data() { systemsAndTransports(); }
    void connectionOverTheAddressCapIsAnswered() {
        QFETCH(int, system);
        QFETCH(bool, encrypted);
        HostServer::Limits limits;
        limits.system = HostListener::System(system);
        limits.loopbackConnections = 2; // the test's connections all come from loopback
        restartWith(limits);
        // At 32 MiB the file is far larger than the 64 KiB the client buffers, so the downloads
        // can't finish early and free a place.
        writeFile(shareDir + QStringLiteral("/huge.bin"), QByteArray(32 * 1024 * 1024, 'h'));
        waitFor(index->refresh());
        std::vector<std::unique_ptr<QSslSocket>> downloads;
        for (int i = 0; i < limits.loopbackConnections; ++i) {
            auto socket = connectEncrypted();
            QVERIFY(socket);
            socket->setReadBufferSize(64 * 1024); // a slow reader: each stays being answered
            socket->write(
                testWire::requestLine(
                    "GET", testWire::path(RouteId::download, idOf(QStringLiteral("huge.bin")).toUtf8())) +
                "Host: x\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n");
            // Waits for the first bytes, so that this connection is known to be in the middle of
            // an answer before the next is opened.
            QTRY_VERIFY_WITH_TIMEOUT(socket->bytesAvailable() > 0, 10000);
            QVERIFY(socket->peek(12).startsWith("HTTP/1.1 200"));
            downloads.push_back(std::move(socket));
        }

        // The third connection, one over the cap of 2. It asks for nothing that needs a token, so
        // the refusal can only be about the number of connections.
        const QByteArray received =
            rawExchange(testWire::requestLine("GET", testWire::path(RouteId::ping)) + "Host: x\r\n\r\n",
                        10000, encrypted ? Transport::tls : Transport::clear);
        QVERIFY2(peerClosed, received.constData());
        QVERIFY2(received.startsWith("HTTP/1.1 503"), received.constData());
        const qsizetype headEnd = received.indexOf("\r\n\r\n");
        QVERIFY(headEnd > 0);
        // The 2 keeps the line end of the last header, so that each header can be searched for
        // with "\r\n" on both sides wherever it stands.
        const QByteArray head = received.first(headEnd + 2);
        QVERIFY2(head.contains("\r\nConnection: close\r\n"), head.constData());
        QVERIFY2(head.contains("\r\nAccess-Control-Allow-Origin: *\r\n"), head.constData());
        QVERIFY2(head.contains("\r\nContent-Type: application/json"), head.constData());
        QCOMPARE(QJsonDocument::fromJson(received.sliced(headEnd + 4)).object().value("error").toString(),
                 QStringLiteral("busy"));

        downloads.front()->abort();
        // Tried again until it works, because the server takes a moment to notice that the aborted
        // client is gone and may refuse until then.
        QTRY_COMPARE_WITH_TIMEOUT(send("GET", testWire::pathText(RouteId::ping)).status, 200, 10000);
    }

    void oversizedHeadersAreRefused() {
        const QByteArray answer =
            rawExchange(testWire::requestLine("GET", testWire::path(RouteId::ping)) +
                        "Host: x\r\nX-Pad: " + QByteArray(256 * 1024, 'p') + "\r\n\r\n");
        // No answer at all is accepted too: if the server closes while the client is still
        // sending, the reset can discard the refusal before it is read.
        QVERIFY2(answer.startsWith("HTTP/1.1 4") || answer.isEmpty(), answer.left(200).constData());
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }

    void idleConnectionsAreClosed() {
        HostServer::Limits limits;
        // One second keeps the test short; the 10 seconds allowed below leave ample room for a
        // slow machine.
        limits.idleTimeoutSeconds = 1;
        restartWith(limits);
        QTcpSocket idle;
        idle.connectToHost(QHostAddress::LocalHost, quint16(server->port()));
        QVERIFY(idle.waitForConnected(5000));
        idle.write(testWire::requestLine("GET", testWire::path(RouteId::ping)) +
                   "Host: x\r\n"); // never finished
        QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QAbstractSocket::UnconnectedState, 10000);
    }
};

QTEST_GUILESS_MAIN(HostServerListenerTest)
#include "test_host_server_listener.moc"
