/*
 * Starts a real HostServer on loopback over a temporary shared folder, then changes files behind
 * its back, crowds its connections or sends it malformed requests, and checks the answers byte by
 * byte. Before each test row, init builds folders, settings, index, token and server in that
 * order, and cleanup takes them down so that nothing outlives what it points to. Answers are made
 * on the test's own thread, so the helpers must let its event loop run while they wait. Tests that
 * need other limits restart the server with restartWith before they open a connection. Raw sockets
 * are used where a test must control the exact bytes or the pace, and the Qt HTTP client
 * elsewhere.
 */
#include "index/file_index.h"
#include "platform/served_file.h"
#include "settings/settings_service.h"
#include "sharing/host_server.h"
#include "test_support.h"
#include "wire_paths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <memory>
#include <vector>

using protocol::RouteId;

// What a stranger on the network can do to the host beyond its routes: reach files through links swapped
// into a shared folder, hold every connection, or send requests the HTTP library answers by itself.

namespace {

// Linux resolves a served path in the kernel (openat2) or, where that is missing, by a walk; both are
// tested. Windows has one way.
#ifdef __linux__
constexpr bool resolutions[] = {true, false};
// The switch is static, not part of one server, so it outlives a test row. cleanup sets it back to
// true, or a "walk" row would decide how later tests resolve paths.
void resolveByKernel(bool kernel) {
    ServedFile::setKernelResolution(kernel);
}
#else
constexpr bool resolutions[] = {true};
// Does nothing, so that the tests can call it on every platform. With a single entry in the list
// above, each data set is then built once.
void resolveByKernel(bool) {}
#endif

// Claims to be watching but reports no change. The index therefore keeps listing a file after a
// test has swapped it for a link, which is the state the link tests need: a request for an entry
// that no longer matches the disk.
class DeafWatcher : public DirectoryWatcher {
public:
    bool start(const QString &) override { return true; }
    void stop() override {}
};

// The status stays 0 when no HTTP answer arrived, because the missing attribute converts to 0. A
// timeout or a broken connection then fails any comparison with a real status.
struct Reply {
    int status = 0;
    QByteArray body;
};

// The content of both files outside the share. The link test searches answers for the word
// "SECRET", which the files inside don't contain, so one hit proves that an outside file was read.
const QByteArray secret = "SECRET outside the share";

} // namespace

// Qt Test calls init and cleanup around every row of every test, so the members below are fresh
// each time, except for the network client, which lives as long as the object.
class HostHardeningTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString shareDir;
    QString outsideDir;
    std::unique_ptr<SettingsService> settings;
    std::unique_ptr<FileIndex> index;
    std::unique_ptr<HostServer> server;
    QNetworkAccessManager network;
    // Issued by init and sent as the bearer token by send and startBigDownload. The "/ping"
    // requests on raw sockets go without it.
    QString token;

    // Returns the first file with that name, so test files need distinct names. A miss gives an id
    // that matches nothing, which shows up as a wrong status in the caller.
    QString idOf(const QString &name) const {
        for (const SharedFile &file : index->files())
            if (file.name == name)
                return file.id;
        return QStringLiteral("no-such-file");
    }

    // Sends one request through Qt's HTTP client and runs the event loop until it finishes, since
    // the host needs that loop to answer. After 30 seconds it returns whatever there is.
    Reply send(const QByteArray &method, const QString &path) {
        QNetworkRequest request{QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server->port()) + path)};
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply *reply = network.sendCustomRequest(request, method);
        // The host's own self-signed certificate, on loopback.
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
        // The spy must exist before the loop runs, or the signal could pass unseen. The check
        // after it avoids waiting the full 30 seconds for a signal that has already been sent.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(30000);
        Reply out{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
        reply->deleteLater();
        return out;
    }

    // Limits are set while the server is stopped. The helpers ask for server->port() at each call
    // instead of keeping it, so a different port after the restart does no harm. Connections
    // opened earlier belong to the stopped run.
    void restartWith(const HostServer::Limits &limits) {
        waitFor(server->stop());
        server->setLimits(limits);
        waitFor(server->start());
    }

    // Over TLS unless asked for a connection in clear (which is served "/ping" only).
    std::unique_ptr<QTcpSocket> connectFrom(const QString &address = QStringLiteral("127.0.0.1"),
                                            bool encrypted = true) {
        if (!encrypted) {
            auto socket = std::make_unique<QTcpSocket>();
            // Binding before connecting fixes the source address the host sees. This is how
            // loopbackSharesOneAddressLimit appears as several loopback clients.
            socket->bind(QHostAddress(address));
            socket->connectToHost(QHostAddress::LocalHost, quint16(server->port()));
            if (!socket->waitForConnected(5000))
                return nullptr;
            return socket;
        }
        auto socket = std::make_unique<QSslSocket>();
        // The certificate is self-signed, so normal verification would stop the handshake. The
        // fingerprint comparison below takes its place and ties the connection to this very host.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->bind(QHostAddress(address));
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(server->port()));
        // The certificate is known only after the handshake, so the order of the two conditions
        // matters. This wait blocks without running the event loop, so the handshake can't depend
        // on this thread.
        if (!socket->waitForEncrypted(5000) ||
            socket->peerCertificate().digest(QCryptographicHash::Sha256) != server->fingerprint())
            return nullptr;
        return socket;
    }

    // Sends `request` on a fresh connection and collects the answer until the peer closes.
    QByteArray rawExchange(const QByteArray &request) {
        // Returning text instead of failing here lets the caller's check for "HTTP/1.1 200" fail
        // and print the reason.
        auto socket = connectFrom();
        if (!socket)
            return "not connected";
        socket->write(request);
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        // Only the peer's close ends the loop early, so a request should ask for "Connection:
        // close"; on a kept-alive connection this would last the full 10 seconds.
        while (socket->state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
            QTest::qWait(10);
            received += socket->readAll();
        }
        // Bytes that arrived together with the close are still in the socket's buffer, so one more
        // read is needed after the loop.
        return received + socket->readAll();
    }

    // Sends a request for "/ping" and waits for its whole answer, keeping the connection open.
    static QByteArray ping(QTcpSocket &socket) {
        // Without a "Connection" header an HTTP/1.1 connection stays open, which lets callers send
        // another request on it or keep it occupying a slot.
        socket.write(testWire::requestLine("GET", testWire::path(RouteId::ping)) + "Host: x\r\n\r\n");
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        // The answer to "/ping" ends with a closing brace, which marks it as complete without
        // reading its length. An answer without one ends the loop by the close or the timeout.
        while (!received.endsWith('}') && timer.elapsed() < 10000 &&
               socket.state() == QAbstractSocket::ConnectedState) {
            QTest::qWait(20); // the answers are made on this thread's event loop
            received += socket.readAll();
        }
        return received;
    }

    // Starts a download that is read only when asked to: until then it stays in the middle of its answer.
    std::unique_ptr<QTcpSocket> startBigDownload() {
        writeFile(shareDir + "/big.bin", QByteArray(bigSize, 'b'));
        // The watcher reports nothing, so the index learns of the new file only through this
        // refresh. Without it idOf would return its placeholder and no download would start.
        waitFor(index->refresh());
        auto socket = connectFrom();
        if (!socket)
            return nullptr;
        // Qt stops reading from the connection once 64 KiB are waiting, so the rest of the 8 MiB
        // backs up towards the host. finishDownload lifts the limit.
        socket->setReadBufferSize(64 * 1024);
        socket->write(
            testWire::requestLine("GET", testWire::path(RouteId::download) + idOf("big.bin").toUtf8()) +
            "Host: x\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n");
        return socket;
    }

    // The number of body bytes of the download that arrive until it ends.
    static qsizetype finishDownload(QTcpSocket &socket) {
        // Zero means no limit, so the rest of the answer can now flow in.
        socket.setReadBufferSize(0);
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        // -1 means that the end of the headers hasn't been seen. It is also the result when no
        // headers came, which keeps that case apart from an empty body.
        qsizetype headerEnd = -1;
        // The connection may stay open after the answer, so the body is counted instead of waiting
        // for a close. With headers of 200 bytes, for example, the loop stops once 200 + 8388608
        // bytes have arrived.
        while (timer.elapsed() < 30000 && socket.state() == QAbstractSocket::ConnectedState &&
               (headerEnd < 0 || received.size() - headerEnd < bigSize)) {
            QTest::qWait(20);
            received += socket.readAll();
            if (headerEnd < 0 && received.contains("\r\n\r\n"))
                headerEnd = received.indexOf("\r\n\r\n") + 4;
        }
        received += socket.readAll();
        return headerEnd < 0 ? -1 : received.size() - headerEnd;
    }

    // Both the size of the file startBigDownload writes and the body length finishDownload waits
    // for, so the two can't drift apart.
    static constexpr qsizetype bigSize = 8 * 1024 * 1024;

    // A socket notices that its peer has closed only when Qt handles the event. Callers therefore
    // poll this with a QTRY macro or run the event loop shortly before calling it.
    static int connectedCount(const std::vector<std::unique_ptr<QTcpSocket>> &sockets) {
        int count = 0;
        for (const auto &socket : sockets)
            count += socket->state() == QAbstractSocket::ConnectedState;
        return count;
    }

private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        shareDir = dir->filePath(QStringLiteral("share"));
        outsideDir = dir->filePath(QStringLiteral("outside"));
        writeFile(shareDir + QStringLiteral("/photo.jpg"), "inside photo");
        writeFile(shareDir + QStringLiteral("/docs/pic.png"), "inside picture");
        writeFile(outsideDir + QStringLiteral("/secret.jpg"), secret);
        // Has the same name as the shared "docs/pic.png" on purpose: once "docs" is a link to this
        // folder, the indexed path leads to this file and not to a missing one.
        writeFile(outsideDir + QStringLiteral("/pic.png"), secret);
        settings = makeTestSettings(dir->filePath(QStringLiteral("config")));
        index = std::make_unique<FileIndex>([] { return std::make_unique<DeafWatcher>(); });
        // The files must be in place before this call, since the watcher won't announce later
        // ones.
        waitFor(index->setFolders({MonitoredFolder{shareDir, QStringLiteral("Share"), {}}}));
        // The two files under "share". The folder "outside" lies beside it and must not be
        // counted.
        QCOMPARE(index->fileCount(), 2);
        token = waitFor(settings->issueToken(QStringLiteral("d00dfeed"), QStringLiteral("Phone")));
        // The server gets plain pointers and doesn't own the index or the settings, so both must
        // outlive it.
        server = std::make_unique<HostServer>(index.get(), settings.get());
        server->setPreferredPort(0);
        waitFor(server->start());
        QVERIFY(server->isListening());
    }

    // Also copes with an init that stopped halfway, hence the null checks.
    void cleanup() {
        resolveByKernel(true);
        if (server)
            waitFor(server->stop());
        // The server goes first because it points to the index and the settings.
        server.reset();
        if (index)
            index->dispose();
        index.reset();
        settings.reset();
        // The client outlives the test, so its kept-alive connections to the stopped server are
        // dropped here.
        network.clearConnectionCache();
        // Last, since this deletes the folders that the objects above were using.
        dir.reset();
    }

    // ---- links in shared folders ----------------------------------------------------------------------

    void linksNeverLeadOutOfTheShare_data() {
        QTest::addColumn<bool>("kernel"); // openat2 resolves, or the walk used where it is missing
        QTest::addColumn<QString>("swap");
        QTest::addColumn<int>("status");
        for (const bool kernel : resolutions) {
            const char *how = kernel ? "openat2" : "walk";
            QTest::addRow("%s: file replaced by a link out", how) << kernel << "file" << 410;
            QTest::addRow("%s: folder on the way replaced by a link out", how) << kernel << "folder" << 410;
            // The target is itself shared, yet the answer is 410 as well: a link in place of an
            // indexed file is refused wherever it leads.
            QTest::addRow("%s: file replaced by a link to another shared file", how)
                << kernel << "inside" << 410;
            // The one link that is followed is the shared folder itself, because it was chosen as
            // such. Only what lies below it must be free of links.
            QTest::addRow("%s: shared folder chosen as a link", how) << kernel << "root" << 200;
        }
    }

    void linksNeverLeadOutOfTheShare() {
        QFETCH(bool, kernel);
        QFETCH(QString, swap);
        QFETCH(int, status);
        resolveByKernel(kernel);
        QString name = QStringLiteral("photo.jpg");
        if (swap == "file") {
            QVERIFY(QFile::remove(shareDir + "/photo.jpg"));
            QVERIFY(QFile::link(outsideDir + "/secret.jpg", shareDir + "/photo.jpg"));
        } else if (swap == "folder") {
            // The file below the swapped folder is requested, so the link is in the middle of the
            // path and not at its end.
            name = QStringLiteral("pic.png");
            QVERIFY(QDir(shareDir + "/docs").removeRecursively());
            QVERIFY(QFile::link(outsideDir, shareDir + "/docs"));
        } else if (swap == "inside") {
            QVERIFY(QFile::remove(shareDir + "/photo.jpg"));
            QVERIFY(QFile::link(shareDir + "/docs/pic.png", shareDir + "/photo.jpg"));
        } else {
            const QString link = dir->filePath(QStringLiteral("chosen"));
            QVERIFY(QFile::link(shareDir, link));
            // Indexes the same two files again, now through the link.
            waitFor(index->setFolders({MonitoredFolder{link, QStringLiteral("Share"), {}}}));
            QCOMPARE(index->fileCount(), 2);
        }
        // Looked up after the swap because the "root" row has just replaced the indexed folder. In
        // the other rows the entry is still the one made by init.
        const QString id = idOf(name);
        // Both routes read the file's content, so both must refuse it. In the "root" row both are
        // expected to return the file's own bytes, the thumbnail too.
        for (const QString &route :
             {testWire::pathText(RouteId::download), testWire::pathText(RouteId::thumbnail)}) {
            const Reply reply = send("GET", route + id);
            QCOMPARE(reply.status, status);
            QVERIFY(!reply.body.contains("SECRET"));
            if (status == 410)
                QCOMPARE(reply.body, QByteArray(R"({"error":"gone"})"));
            else
                QCOMPARE(reply.body, QByteArray("inside photo"));
        }
    }

    void deleteNeverReachesThroughALink_data() {
        QTest::addColumn<bool>("kernel");
        QTest::addColumn<bool>("folderSwapped");
        for (const bool kernel : resolutions) {
            const char *how = kernel ? "openat2" : "walk";
            QTest::addRow("%s: file replaced by a link", how) << kernel << false;
            QTest::addRow("%s: folder on the way replaced by a link", how) << kernel << true;
        }
    }

    void deleteNeverReachesThroughALink() {
        QFETCH(bool, kernel);
        QFETCH(bool, folderSwapped);
        resolveByKernel(kernel);
        // The id is taken while the real file is still there. The swap doesn't reach the index, so
        // the request names an entry that is still valid.
        const QString id = idOf(QStringLiteral("pic.png"));
        if (folderSwapped) {
            QVERIFY(QDir(shareDir + "/docs").removeRecursively());
            QVERIFY(QFile::link(outsideDir, shareDir + "/docs"));
        } else {
            QVERIFY(QFile::remove(shareDir + "/docs/pic.png"));
            QVERIFY(QFile::link(outsideDir + "/pic.png", shareDir + "/docs/pic.png"));
        }
        const Reply reply = send("POST", testWire::pathText(RouteId::deleteFile) + id);
        // The target outside is never touched.
        QFile target(outsideDir + "/pic.png");
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), secret);
        // A swapped folder would lead the deletion outside, so it is declined and both the entry
        // and the link stay. A swapped file is only a link at its own path, so removing it can't
        // affect its target.
        if (folderSwapped) {
            QCOMPARE(reply.status, 403);
            QCOMPARE(reply.body, QByteArray(R"({"error":"delete_declined"})"));
            QVERIFY(index->fileById(id));
            QVERIFY(QFileInfo(shareDir + "/docs").isSymLink());
        } else {
            // The link itself, at the indexed path, is what gets deleted.
            QCOMPARE(reply.status, 200);
            QVERIFY(!QFileInfo(shareDir + "/docs/pic.png").isSymLink());
            QVERIFY(!index->fileById(id));
        }
    }

    // ---- connection slots -----------------------------------------------------------------------------

    // Slow senders fill the table; a fresh client still gets its answer, and a download being sent is
    // never what makes room.
    void slowSendersCannotHoldEveryConnection() {
        HostServer::Limits limits;
        // One download and five slow senders fill the six slots exactly, so every fresh client
        // finds the table full.
        limits.totalConnections = 6;
        restartWith(limits);
        auto download = startBigDownload();
        QVERIFY(download);
        // Once bytes have arrived the host is in the middle of its answer, which is the state that
        // must be spared.
        QTRY_VERIFY_WITH_TIMEOUT(download->bytesAvailable() > 0, 10000);

        std::vector<std::unique_ptr<QTcpSocket>> slow;
        for (int i = 0; i < 5; ++i) {
            slow.push_back(connectFrom());
            QVERIFY(slow.back());
            // Covers two unfinished stages: senders 0, 2 and 4 stop inside the method, while 1 and
            // 3 send a whole request line but no headers.
            slow.back()->write(i % 2 ? testWire::requestLine("GET", testWire::path(RouteId::ping)) : "GE");
        }
        QTest::qWait(200);
        // More fresh clients than there are slow senders, all staying connected: each has to make room.
        std::vector<std::unique_ptr<QTcpSocket>> fresh;
        // Five clients can take the places of the slow senders. The last three need the place of
        // an earlier fresh client that already has its answer, as the download keeps its own slot.
        for (int i = 0; i < 8; ++i) {
            fresh.push_back(connectFrom());
            QVERIFY(fresh.back());
            const QByteArray answer = ping(*fresh.back());
            QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        }
        QTRY_COMPARE_WITH_TIMEOUT(connectedCount(slow), 0, 5000);
        // The full length proves that the download wasn't cut at any point while others were
        // making room.
        QCOMPARE(finishDownload(*download), bigSize);
    }

    // Any local program can connect from any loopback address: together they get one address's share.
    void loopbackSharesOneAddressLimit() {
        HostServer::Limits limits;
        limits.loopbackConnections = 2;
        restartWith(limits);
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        // Four connections from three addresses. Counted per address there would be at most two
        // from any one, and all four would stay; with a shared limit of 2, only two may remain.
        for (const char *address : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1"}) {
            slow.push_back(connectFrom(QString::fromLatin1(address)));
            QVERIFY(slow.back());
            slow.back()->write(testWire::requestLine("GET", testWire::path(RouteId::ping)));
            QTest::qWait(50);
        }
        QTRY_COMPARE_WITH_TIMEOUT(connectedCount(slow), 2, 5000);
        // The shared limit is used up by now, so this request also shows that a new client still
        // gets in.
        const QByteArray answer = rawExchange(testWire::requestLine("GET", testWire::path(RouteId::ping)) +
                                              "Host: x\r\nConnection: close\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    }

    // The relay replays each of a host's requests in flight (up to 32) on its own loopback connection:
    // that many downloads held open by slow readers still leave room for a request.
    void loopbackHoldsAsManyAnswersAsTheRelayReplays() {
        // Uses the default limits, since it is these that must have room for 32 answers and one
        // more request.
        restartWith(HostServer::Limits{});
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < 32; ++i) {
            held.push_back(startBigDownload());
            QVERIFY(held.back());
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(held.begin(), held.end(),
                                             [](const auto &socket) { return socket->bytesAvailable() > 0; }),
                                 10000);
        // The 33rd connection. It comes from another loopback address but counts towards the same
        // share as the 32 downloads.
        auto fresh = connectFrom(QStringLiteral("127.0.0.2"));
        QVERIFY(fresh);
        const QByteArray answer = ping(*fresh);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        // Room for the new request must not have come from cutting one of the downloads.
        QCOMPARE(connectedCount(held), 32);
    }

    // A request trickling in line by line is cut at its deadline, though every line renews the idle time;
    // a slow reader of an answer is not.
    void requestsMustArriveBeforeTheirDeadline() {
        HostServer::Limits limits;
        limits.requestDeadline = std::chrono::milliseconds(500);
        restartWith(limits);
        auto download = startBigDownload();
        QVERIFY(download);

        auto trickle = connectFrom();
        QVERIFY(trickle);
        trickle->write(testWire::requestLine("GET", testWire::path(RouteId::ping)));
        QElapsedTimer timer;
        timer.start();
        // Sends a header line every 100 ms but not the blank line that ends the headers, so the
        // request stays incomplete. At a deadline of 500 ms the cut is due after about five lines;
        // 5 seconds is only the upper bound.
        while (trickle->state() == QAbstractSocket::ConnectedState && timer.elapsed() < 5000) {
            trickle->write("X-Line: more\r\n");
            QTest::qWait(100);
        }
        QCOMPARE(trickle->state(), QAbstractSocket::UnconnectedState);
        // A late request is cut without an answer. Received bytes stay readable after a close, so
        // an answer would be seen here.
        QVERIFY(trickle->readAll().isEmpty());

        // The download has been open for longer than the deadline by now, which shows that the
        // deadline covers the arrival of a request and not the sending of its answer.
        QCOMPARE(finishDownload(*download), bigSize);
    }

    // ---- answers to requests that can't be served ------------------------------------------------------

    void unfitRequestsGetOneWellFormedAnswer_data() {
        QTest::addColumn<bool>("keptAlive"); // sent after a good request on the same connection
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("encrypted");
        // The front ends TLS and judges the first request of a connection in either transport; later ones
        // on a kept-alive connection meet the checks made once the library has the head.
        for (const bool encrypted : {true, false}) {
            const char *transport = encrypted ? "tls" : "clear";
            const QByteArray host = "Host: x\r\n";
            const QByteArray big(200 * 1024, 'a'); // beyond what the HTTP library holds of one request
            // The five rows in this loop run for both positions and both transports, 20 in all,
            // and expect the same status whichever check catches them.
            for (const bool keptAlive : {false, true}) {
                const char *when = keptAlive ? "after a good request" : "first";
                QTest::addRow("%s, %s: http/1.1 without host", transport, when)
                    << keptAlive
                    << QByteArray(testWire::requestLine("GET", testWire::path(RouteId::ping)) + "\r\n") << 400
                    << encrypted;
                QTest::addRow("%s, %s: target too long", transport, when)
                    << keptAlive
                    << testWire::requestLine("GET",
                                             testWire::path(RouteId::ping) + "?" + QByteArray(9000, 'q')) +
                           host + "\r\n"
                    << 414 << encrypted;
                QTest::addRow("%s, %s: header block too large", transport, when)
                    << keptAlive
                    << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host +
                           "X-Pad: " + QByteArray(20000, 'p') + "\r\n\r\n"
                    << 431 << encrypted;
                // A hundred fields of 8 bytes are only 800 bytes, far less than in the row above,
                // so it is their number that is refused.
                QTest::addRow("%s, %s: too many fields", transport, when)
                    << keptAlive
                    << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host +
                           QByteArray("X-A: 1\r\n").repeated(100) + "\r\n"
                    << 431 << encrypted;
                // "zz" is not a valid chunk size. The answer must still be 411, decided by the
                // header alone and not by reading the body.
                QTest::addRow("%s, %s: chunked body", transport, when)
                    << keptAlive
                    << testWire::requestLine("POST", testWire::path(RouteId::pair)) + host +
                           "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"
                    << 411 << encrypted;
            }
            // What only the first request of a connection is checked for before the library reads it.
            QTest::addRow("%s: no spaces in the request line", transport)
                << false << QByteArray("HELLO\r\n\r\n") << 400 << encrypted;
            QTest::addRow("%s: no version", transport)
                << false << "GET " + testWire::path(RouteId::ping) + "\r\n" + host + "\r\n"
                << 400 << encrypted;
            QTest::addRow("%s: malformed version", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping), "HTTQ/1.1") + host + "\r\n"
                << 400 << encrypted;
            QTest::addRow("%s: two spaces", transport)
                << false << "GET  " + testWire::path(RouteId::ping) + " HTTP/1.1\r\n" + host + "\r\n"
                << 400 << encrypted;
            // Not a route: the target itself is malformed.
            QTest::addRow("%s: control character in the target", transport)
                << false << "GET /pi\x01ng HTTP/1.1\r\n" + host + "\r\n"
                << 400 << encrypted;
            // The version is well formed but not supported, hence 505, where the malformed one
            // above gets 400.
            QTest::addRow("%s: http/2.0", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping), "HTTP/2.0") + host + "\r\n"
                << 505 << encrypted;
            QTest::addRow("%s: http/0.9", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping), "HTTP/0.9") + host + "\r\n"
                << 505 << encrypted;
            QTest::addRow("%s: header line without a colon", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host + "NoColon\r\n\r\n"
                << 400 << encrypted;
            QTest::addRow("%s: space before the colon", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host + "X-A : 1\r\n\r\n"
                << 400 << encrypted;
            QTest::addRow("%s: folded header line", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host +
                       "X-A: 1\r\n  2\r\n\r\n"
                << 400 << encrypted;
            // The length is given because the text would otherwise end at the NUL. The escape
            // takes three octal digits, so the value is "1", NUL, "2": 8 bytes up to there and 4
            // for the line ends make 12.
            QTest::addRow("%s: nul in a header value", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host +
                       QByteArray("X-A: 1\0002\r\n\r\n", 12)
                << 400 << encrypted;
            QTest::addRow("%s: content length not a number", transport)
                << false
                << testWire::requestLine("POST", testWire::path(RouteId::pair)) + host +
                       "Content-Length: 12a\r\n\r\n"
                << 400 << encrypted;
            // A proper number, unlike the row above, but larger than 64 bits can hold. It counts
            // as a body that is too large, not as a syntax error.
            QTest::addRow("%s: content length beyond 64 bits", transport)
                << false
                << testWire::requestLine("POST", testWire::path(RouteId::pair)) + host +
                       "Content-Length: 99999999999999999999999\r\n\r\n"
                << 413 << encrypted;
            // The body fits the first length, so only the contradiction between the two can be the
            // reason for the 400.
            QTest::addRow("%s: two different content lengths", transport)
                << false
                << testWire::requestLine("POST", testWire::path(RouteId::pair)) + host +
                       "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"
                << 400 << encrypted;
            QTest::addRow("%s: other transfer coding", transport)
                << false
                << testWire::requestLine("POST", testWire::path(RouteId::pair)) + host +
                       "Transfer-Encoding: gzip\r\n\r\n"
                << 411 << encrypted;
            QTest::addRow("%s: request line beyond the library's memory", transport)
                << false << "GET /" + big + " HTTP/1.1\r\n" + host + "\r\n"
                << 414 << encrypted;
            // No line end ever comes, so the host must answer on size alone instead of waiting for
            // the rest of the line.
            QTest::addRow("%s: request line beyond the library's memory, unfinished", transport)
                << false << "GET /" + big << 414 << encrypted;
            QTest::addRow("%s: header block beyond the library's memory", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host + "X-Pad: " + big +
                       "\r\n\r\n"
                << 431 << encrypted;
            QTest::addRow("%s: header block beyond the library's memory, unfinished", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host + "X-Pad: " + big << 431
                << encrypted;
            // 1500 fields of 5 bytes make 7500 bytes, less than the 20000 of the padded header
            // above, so this again tests the number of fields.
            QByteArray fields;
            for (int i = 0; i < 1500; ++i)
                fields += "a:1\r\n";
            QTest::addRow("%s: many small fields", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host + fields + "\r\n"
                << 431 << encrypted;
            // One field of about 8000 bytes holding 4000 cookies: few fields and a moderate size,
            // but many parts to take apart.
            QByteArray cookies;
            for (int i = 0; i < 4000; ++i)
                cookies += "a;";
            QTest::addRow("%s: many cookies", transport)
                << false
                << testWire::requestLine("GET", testWire::path(RouteId::ping)) + host + "Cookie: " + cookies +
                       "\r\n\r\n"
                << 431 << encrypted;
            // The 4000 arguments take 8000 characters, fewer than the 9000 that give 414 above.
            // The expected 431 is therefore about their number and not the length of the target.
            QByteArray arguments = "GET " + testWire::path(RouteId::ping) + "?";
            for (int i = 0; i < 4000; ++i)
                arguments += "a&";
            QTest::addRow("%s: many query arguments", transport)
                << false << arguments + " HTTP/1.1\r\n" + host + "\r\n"
                << 431 << encrypted;
        }
    }

    // Whatever the request, the answer carries the same headers as every other answer and the connection
    // is closed after it.
    void unfitRequestsGetOneWellFormedAnswer() {
        QFETCH(bool, keptAlive);
        QFETCH(bool, encrypted);
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        // The reason phrase serves as the body too, so one table gives both. Each status used in
        // the data rows needs an entry, or the expected body would be empty.
        static const QHash<int, QByteArray> reasons{{400, "Bad Request"},
                                                    {411, "Length Required"},
                                                    {413, "Content Too Large"},
                                                    {414, "URI Too Long"},
                                                    {431, "Request Header Fields Too Large"},
                                                    {505, "HTTP Version Not Supported"}};
        const QByteArray body = reasons.value(status);
        auto socket = connectFrom(QStringLiteral("127.0.0.1"), encrypted);
        QVERIFY(socket);
        // The good request has to be answered in full first, so that the bad one is the second on
        // an open connection and no leftover bytes mix into its answer.
        if (keptAlive) {
            const QByteArray first = ping(*socket);
            QVERIFY2(first.startsWith("HTTP/1.1 200"), first.constData());
        }
        socket->write(request);
        QByteArray answer;
        QElapsedTimer timer;
        timer.start();
        while (socket->state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
            QTest::qWait(10);
            answer += socket->readAll();
        }
        answer += socket->readAll();
        // Tells a real close by the host from a loop that merely ran out of time.
        QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        // The date is the only part that changes from one answer to the next.
        static const QRegularExpression date(QStringLiteral("\r\nDate: [^\r]*"));
        // Latin-1 maps each byte to one character and back, so the detour through QString changes
        // nothing but the removed date.
        answer = QString::fromLatin1(answer).remove(date).toLatin1();
        // For 400 the body is "Bad Request" and the length 11. Comparing the whole text also fixes
        // the order of the headers and rules out a second answer after the first.
        const QByteArray expected = "HTTP/1.1 " + QByteArray::number(status) + " " + body +
                                    "\r\nConnection: close"
                                    "\r\nContent-Type: text/plain; charset=utf-8"
                                    "\r\nAccess-Control-Allow-Origin: *"
                                    "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
                                    "\r\nAccess-Control-Allow-Headers: Authorization, Content-Type"
                                    "\r\nContent-Length: " +
                                    QByteArray::number(body.size()) + "\r\n\r\n" + body;
        QCOMPARE(answer, expected);
        // A normal request on another connection must still succeed, so the bad one has harmed
        // only its own connection.
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }
};

// Creates a QCoreApplication, which provides the event loop the helpers rely on without needing a
// display. The moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(HostHardeningTest)
#include "test_host_hardening.moc"
