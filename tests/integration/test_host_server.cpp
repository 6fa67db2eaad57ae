/*
 * Drives a real HostServer over loopback HTTP and checks status, headers, body and the side
 * effects on the file index and the stored settings. init builds a fresh share folder, settings,
 * index, token and running server before each test function or data row, and cleanup takes them
 * down in the reverse order. Most tests go through send, which waits for the whole reply; tests
 * about wire bytes, timing or broken clients use plain sockets. Client and server share this
 * thread's event loop, so every wait has to keep that loop turning or the answer is never made.
 * Tests that restart the server must read its port again afterwards.
 */
#include "services/file_index.h"
#include "services/host_server.h"
#include "services/settings_service.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Plain copy of a finished QNetworkReply, so tests can go on comparing values after the Qt object
// has been released.
struct Reply {
    int status = 0;
    QByteArray body;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QNetworkReply::NetworkError error = QNetworkReply::NoError;

    // The lookup is exact, so callers must pass the name in lower case. An absent header and an
    // empty one both give an empty array here; has tells them apart.
    QByteArray header(const char *name) const { return headers.value(QByteArray(name)); }
    bool has(const char *name) const { return headers.contains(QByteArray(name)); }
};

// The forms of the Authorization header a request can carry, turned into text by authHeader. The
// tests expect guarded routes to accept only valid.
enum class Auth { none, valid, lowerCaseScheme, unknownToken, noSpace };

// Creates missing parent folders and overwrites an existing file. The checks return from this
// helper alone when they fail: the test is then marked as failed, but its caller runs on.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The length is given because the bytes contain a zero, at which a plain C string would end: 4
// leading bytes, 15 of text with its spaces and 2 at the end make 21.
const QByteArray picture("\xff\xd8\xff\xe0 picture bytes \x00\x01", 21);

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    // Fills whole 32-bit words only; the loop below sets the up to three bytes left over. For 24
    // MiB + 123 bytes that is 6291486 words, and then the bytes at 25165944 to 25165946 get the
    // values 120, 121 and 122.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(i);
    return bytes;
}

// Captures debug output while alive; the listener's thread may log too.
class LogCapture {
public:
    // Empties the list before the handler goes in, so each capture starts from nothing. Qt takes a
    // plain function pointer, so the lambda can capture nothing and the list and mutex have to be
    // static. Two captures alive at once would therefore share one list. Captured messages are not
    // passed on to the previous handler.
    LogCapture() {
        std::lock_guard lock(mutex());
        all().clear();
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            std::lock_guard lock(mutex());
            all().append(text);
        });
    }
    // Puts the earlier handler back. The captured lines stay readable until the next capture
    // clears them.
    ~LogCapture() { qInstallMessageHandler(previous); }
    // Returns a copy taken under the lock, so a caller can walk through it while another thread is
    // still logging.
    static QStringList lines() {
        std::lock_guard lock(mutex());
        return all();
    }

private:
    // A static inside a function is created on first use, and C++ makes that creation thread-safe,
    // so the handler can lock it from whichever thread logs first.
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static QStringList &all() {
        static QStringList list;
        return list;
    }
    QtMessageHandler previous;
};

// Lets the tests change the disk behind the index's back, as happens between a change and its event.
class DeafWatcher : public DirectoryWatcher {
public:
    // Reports success but never sends an event. After a test changes the disk, it has to call
    // refresh itself if the index is to learn of it.
    bool start(const QString &) override { return true; }
    void stop() override {}
};

} // namespace

// Lets Auth pass through QVariant, which addColumn and QFETCH need. The macro has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Auth)

class HostServerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // The one monitored folder. It lies beside the settings folder inside dir, so the settings
    // files are not themselves shared.
    QString shareDir;
    std::unique_ptr<SettingsService> settings;
    std::unique_ptr<FileIndex> index;
    // Gets raw pointers to index and settings, so both must outlive it. Being declared after them,
    // it is also destroyed before them.
    std::unique_ptr<HostServer> server;
    // Shared by all the test functions, with connections that may be kept open between requests;
    // cleanup drops those.
    QNetworkAccessManager network;
    // The token that Auth::valid sends. init issues it for the device d00dfeed; a test can
    // overwrite it to go on as a device it has just paired.
    QString token;

    // Asks for the port on each call, because a restart may bring a different one.
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server->port()); }

    // Finds the id by bare file name, and the first match wins when two folders hold the same
    // name. An unknown name gives a text that is no id, so the request then fails its status
    // check.
    QString idOf(const QString &name) const {
        for (const SharedFile &file : index->files())
            if (file.name == name)
                return file.id;
        return QStringLiteral("no-such-file");
    }

    // An empty result means that send leaves the header out altogether.
    QByteArray authHeader(Auth auth) const {
        switch (auth) {
        case Auth::none:
            return {};
        case Auth::valid:
            return "Bearer " + token.toUtf8();
        case Auth::lowerCaseScheme:
            return "bearer " + token.toUtf8();
        case Auth::unknownToken:
            // Has the shape of a real token, 24 lower-case hex digits, but was not issued, so what
            // gets it refused is the lookup and not its form.
            return "Bearer 0123456789abcdef01234567";
        case Auth::noSpace:
            return "Bearer" + token.toUtf8();
        }
        return {};
    }

    // Sends one request and blocks until the reply has finished, with the event loop running
    // meanwhile so the server can answer. Pass via to use another manager and hence separate
    // connections.
    Reply send(const QByteArray &method, const QString &path, Auth auth = Auth::none,
               const QByteArray &body = {}, const QList<std::pair<QByteArray, QByteArray>> &extra = {},
               QNetworkAccessManager *via = nullptr) {
        QNetworkRequest request{QUrl(base() + path)};
        const QByteArray authorization = authHeader(auth);
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization);
        for (const auto &[name, value] : extra)
            request.setRawHeader(name, value);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        QNetworkAccessManager *manager = via ? via : &network;
        QNetworkReply *reply =
            method == "HEAD" ? manager->head(request) : manager->sendCustomRequest(request, method, body);
        // The spy waits for a signal still to come. A reply that has already finished would not
        // emit it again, and without the check below the wait would last its full 30 seconds.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(30000);
        Reply out;
        // Stays 0 when no HTTP answer arrived, for instance after a timeout or a broken
        // connection, so a comparison with a real status fails.
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.error = reply->error();
        // Folds the names to lower case to match the lookups in Reply. If a name occurs twice, the
        // later value replaces the earlier one.
        for (const auto &[name, value] : reply->rawHeaderPairs())
            out.headers.insert(name.toLower(), value);
        reply->deleteLater();
        return out;
    }

    // Takes a JSON value, so the PIN is quoted and escaped properly. The device fields are fixed.
    QByteArray pairBody(const QJsonValue &pin) const {
        return QJsonDocument(QJsonObject{{"pin", pin}, {"deviceId", "0a1b2c3d"}, {"deviceName", "Tablet"}})
            .toJson(QJsonDocument::Compact);
    }

    bool peerClosed = false; // set by rawExchange

    // Sends raw bytes on a fresh connection and collects what comes back until the peer closes or the time
    // is up.
    QByteArray rawExchange(const QByteArray &request, int waitMs = 10000) {
        // Cleared first, so an early return does not leave the result of an earlier exchange
        // behind.
        peerClosed = false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(server->port()));
        if (!socket.waitForConnected(5000))
            return "not connected";
        socket.write(request);
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        // The event loop must run: the answers are made there.
        while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < waitMs) {
            // Runs the event loop for about 10 ms, during which the server can work and this
            // socket can notice new data or the close.
            QTest::qWait(10);
            received += socket.readAll();
        }
        received += socket.readAll();
        // False means that the time ran out with the connection still open. A kept-alive
        // connection uses up the whole waitMs, which is why a well-formed request sent through
        // here should ask for the close itself.
        peerClosed = socket.state() != QAbstractSocket::ConnectedState;
        return received;
    }

    // Used on refusals as well as successes: without these headers a browser hides the answer from
    // a page of another origin, so the page could not even read the error.
    void checkCrossOriginHeaders(const Reply &reply) {
        QCOMPARE(reply.header("access-control-allow-origin"), QByteArray("*"));
        QCOMPARE(reply.header("access-control-allow-methods"), QByteArray("GET, POST, OPTIONS"));
        QCOMPARE(reply.header("access-control-allow-headers"), QByteArray("Authorization, Content-Type"));
    }

    // Sets the limits between stop and start, so that the new listener begins with them. URLs
    // built before this call may hold an outdated port.
    void restartWith(const HostServer::Limits &limits) {
        waitFor(server->stop());
        server->setLimits(limits);
        waitFor(server->start());
    }

private slots:
    // The order matters: the files must exist before the index scans the folder, and the index and
    // settings before the server that uses them. The five names cover a space and a non-ASCII
    // letter, upper-case extensions and a subfolder.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        shareDir = dir->filePath(QStringLiteral("share"));
        writeFile(shareDir + QStringLiteral("/Café menu.pdf"), "%PDF-1.4 menu");
        writeFile(shareDir + QStringLiteral("/clip.MP4"), "not really a video");
        writeFile(shareDir + QStringLiteral("/IMG.JPG"), picture);
        writeFile(shareDir + QStringLiteral("/docs/notes.txt"), "some notes\n");
        writeFile(shareDir + QStringLiteral("/b.txt"), "bee");
        settings = makeTestSettings(dir->filePath(QStringLiteral("config")));
        index = std::make_unique<FileIndex>([] { return std::make_unique<DeafWatcher>(); });
        waitFor(index->setFolders({MonitoredFolder{shareDir, QStringLiteral("Share"), {}}}));
        QCOMPARE(index->fileCount(), 5);
        token = waitFor(settings->issueToken(QStringLiteral("d00dfeed"), QStringLiteral("Phone")));
        server = std::make_unique<HostServer>(index.get(), settings.get());
        // Port 0 leaves the choice of a free port to the system, so test runs side by side do not
        // collide.
        server->setPreferredPort(0);
        waitFor(server->start());
        QVERIFY(server->isListening());
        QVERIFY(server->port() > 0);
    }

    // Stops the server before anything it points to goes away, and removes the folder last. The
    // null checks cover an init that ended early at a failed check.
    void cleanup() {
        if (server)
            waitFor(server->stop());
        server.reset();
        if (index)
            index->dispose();
        index.reset();
        settings.reset();
        // Without this, the next test could try to reuse a kept-open connection to a server that
        // no longer exists.
        network.clearConnectionCache();
        dir.reset();
    }

    // ---- routes -----------------------------------------------------------------------------------------

    void routeMatrix_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path"); // {clip}, {img}, {txt} stand for those files' ids
        QTest::addColumn<Auth>("auth");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        // Bodies are compared byte for byte, so key order and spacing count. Guarded routes answer
        // with JSON errors, an unmatched route with plain text.
        const QByteArray unauthorized = R"({"error":"unauthorized"})";
        const QByteArray notFound = R"({"error":"not_found"})";
        const QByteArray noRoute = "Route not found";

        QTest::newRow("files without token")
            << QByteArray("GET") << "/files" << Auth::none << 401 << unauthorized;
        // The token is judged before the id is looked up; otherwise the difference between 401 and
        // 404 would tell a stranger which ids exist.
        QTest::newRow("unknown id without token is 401 not 404")
            << QByteArray("GET") << "/download/ffffffffffffffff" << Auth::none << 401 << unauthorized;
        QTest::newRow("lower-case bearer")
            << QByteArray("GET") << "/download/{txt}" << Auth::lowerCaseScheme << 401 << unauthorized;
        QTest::newRow("scheme without space")
            << QByteArray("GET") << "/files" << Auth::noSpace << 401 << unauthorized;
        QTest::newRow("token not issued")
            << QByteArray("GET") << "/thumbnail/{img}" << Auth::unknownToken << 401 << unauthorized;
        QTest::newRow("delete without token")
            << QByteArray("POST") << "/delete/{txt}" << Auth::none << 401 << unauthorized;
        QTest::newRow("unknown id") << QByteArray("GET") << "/download/ffffffffffffffff" << Auth::valid << 404
                                    << notFound;
        // The encoded slashes must not split the path. The expected JSON body shows that the whole
        // text arrived at the download route as one id; extra path segments would have given the
        // plain route error.
        QTest::newRow("id that is no id")
            << QByteArray("GET") << "/download/..%2F..%2Fetc%2Fpasswd" << Auth::valid << 404 << notFound;
        // Ids are matched exactly, without folding the case.
        QTest::newRow("upper-case id")
            << QByteArray("GET") << "/download/{TXT}" << Auth::valid << 404 << notFound;
        QTest::newRow("thumbnail of unknown id")
            << QByteArray("GET") << "/thumbnail/0000000000000000" << Auth::valid << 404 << notFound;
        // The file is known but has no picture to show, so the error differs from that for an
        // unknown id.
        QTest::newRow("thumbnail of a video") << QByteArray("GET") << "/thumbnail/{clip}" << Auth::valid
                                              << 404 << QByteArray(R"({"error":"no_thumb"})");
        QTest::newRow("delete of unknown id")
            << QByteArray("POST") << "/delete/0000000000000000" << Auth::valid << 404 << notFound;
        // A known path with the wrong method counts as no route at all: the answer is 404, not
        // 405.
        QTest::newRow("get of pair") << QByteArray("GET") << "/pair" << Auth::none << 404 << noRoute;
        QTest::newRow("post of files") << QByteArray("POST") << "/files" << Auth::valid << 404 << noRoute;
        QTest::newRow("get of delete")
            << QByteArray("GET") << "/delete/{txt}" << Auth::valid << 404 << noRoute;
        QTest::newRow("unknown path") << QByteArray("GET") << "/nowhere" << Auth::valid << 404 << noRoute;
        QTest::newRow("trailing slash") << QByteArray("GET") << "/files/" << Auth::valid << 404 << noRoute;
        QTest::newRow("put") << QByteArray("PUT") << "/ping" << Auth::none << 404 << noRoute;
        QTest::newRow("delete method")
            << QByteArray("DELETE") << "/delete/{txt}" << Auth::valid << 404 << noRoute;
        // Browsers send the preflight OPTIONS request without the Authorization header, so it has
        // to succeed without a token, whatever the path.
        QTest::newRow("options of unknown path")
            << QByteArray("OPTIONS") << "/nowhere" << Auth::none << 200 << QByteArray();
        QTest::newRow("options of a guarded route")
            << QByteArray("OPTIONS") << "/files" << Auth::none << 200 << QByteArray();
    }

    void routeMatrix() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(Auth, auth);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // The ids are put in here because Qt Test builds the rows before init has created any
        // files. The replacement is case-sensitive, so {txt} and {TXT} stay separate.
        path.replace(QStringLiteral("{clip}"), idOf(QStringLiteral("clip.MP4")))
            .replace(QStringLiteral("{img}"), idOf(QStringLiteral("IMG.JPG")))
            .replace(QStringLiteral("{txt}"), idOf(QStringLiteral("notes.txt")))
            .replace(QStringLiteral("{TXT}"), idOf(QStringLiteral("notes.txt")).toUpper());
        const Reply reply = send(method, path, auth);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        checkCrossOriginHeaders(reply);
        // Checked for empty bodies too: the OPTIONS rows must say 0 and not leave the header out.
        QCOMPARE(reply.header("content-length"), QByteArray::number(body.size()));
        if (body.startsWith('{'))
            QVERIFY(reply.header("content-type").startsWith("application/json"));
        // Nothing was deleted, downloaded or recorded by any of these.
        QCOMPARE(index->fileCount(), 5);
        // Downloads write share records, so a single one here would mean that a refused request
        // had got as far as the download.
        QVERIFY(settings->shareRecords().isEmpty());
    }

    void pingAnswersIdentity() {
        const Reply reply = send("GET", "/ping");
        QCOMPARE(reply.status, 200);
        // Spelled out as text rather than parsed, so that the order of the keys is checked as
        // well. The count is the five files from init.
        const QByteArray expected = "{\"app\":\"sendwick\",\"id\":\"" + settings->deviceId().toUtf8() +
                                    "\",\"name\":\"My Device\",\"files\":5}";
        QCOMPARE(reply.body, expected);
        QVERIFY(reply.header("content-type").startsWith("application/json"));
        checkCrossOriginHeaders(reply);

        // A new name has to show without a restart, and its quotes have to be escaped in the JSON.
        waitFor(settings->setDeviceName(QStringLiteral("Desk \"PC\"")));
        QVERIFY(send("GET", "/ping").body.contains("\"name\":\"Desk \\\"PC\\\"\""));
    }

    // Builds the expected answer from the index as it stands now, so call it after the change
    // under test. It returns a value, which keeps Qt Test from running it as a test although it
    // stands among the slots.
    QByteArray expectedFileList() const {
        QByteArray expected = "{\"files\":[";
        const QList<SharedFile> files = index->files();
        for (qsizetype i = 0; i < files.size(); ++i)
            expected += (i ? "," : "") + files[i].toClientJson();
        return expected + "]}";
    }

    void filesListsTheIndexInItsOrder() {
        // The query string must not keep the route from matching.
        const Reply reply = send("GET", "/files?fresh=1", Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, expectedFileList());
        // Comparing bytes would put the capital C before the small b, so this order shows that the
        // list is not sorted by plain byte value.
        QVERIFY(reply.body.indexOf("Share/b.txt") < reply.body.indexOf("Share/Café menu.pdf"));
        // Clients get the display path beginning with Share; where the folder lies on this machine
        // must not leak out.
        QVERIFY(!reply.body.contains(shareDir.toUtf8()));
        QCOMPARE(reply.header("content-length"), QByteArray::number(reply.body.size()));

        // Every change of the index shows in the next list.
        QCOMPARE(send("POST", "/delete/" + idOf(QStringLiteral("b.txt")), Auth::valid).status, 200);
        const Reply afterDelete = send("GET", "/files", Auth::valid);
        QVERIFY(!afterDelete.body.contains("b.txt"));
        QCOMPARE(afterDelete.body, expectedFileList());
        writeFile(shareDir + QStringLiteral("/new.txt"), "new");
        // Needed because DeafWatcher reports nothing: without it the index would not know of the
        // new file.
        waitFor(index->refresh());
        const Reply afterAdd = send("GET", "/files", Auth::valid);
        QVERIFY(afterAdd.body.contains("Share/new.txt"));
        QCOMPARE(afterAdd.body, expectedFileList());
    }

    void emptyIndexListsNothing() {
        // Dropping the folder leaves its files on disk. The 404 below shows that being in the
        // index decides what can be downloaded, not being on disk. The id is computed from the
        // path, as the index no longer has it.
        waitFor(index->setFolders({}));
        QCOMPARE(send("GET", "/files", Auth::valid).body, QByteArray("{\"files\":[]}"));
        QCOMPARE(send("GET", "/download/" + SharedFile::idForPath(shareDir + "/b.txt"), Auth::valid).status,
                 404);
    }

    void downloadSendsTheFileAndRecordsTheShare() {
        const QString id = idOf(QStringLiteral("Café menu.pdf"));
        // The range must be ignored: honouring it would give 206 and the three bytes "DF-", while
        // the test expects 200 and all 13. Setting Accept-Encoding by hand also turns off Qt's own
        // decompression, so a compressed body would be seen as such.
        const Reply reply = send("GET", "/download/" + id, Auth::valid, {},
                                 {{"Range", "bytes=2-4"}, {"Accept-Encoding", "gzip, deflate"}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("%PDF-1.4 menu"));
        QCOMPARE(reply.header("content-length"), QByteArray("13"));
        QCOMPARE(reply.header("content-type"), QByteArray("application/pdf"));
        // The header stays pure ASCII: é is the two UTF-8 bytes C3 A9, each percent-encoded, and
        // the space becomes %20.
        QCOMPARE(reply.header("content-disposition"),
                 QByteArray("attachment; filename=\"Caf%C3%A9%20menu.pdf\""));
        QVERIFY(!reply.has("content-encoding"));
        QVERIFY(!reply.has("content-range"));
        checkCrossOriginHeaders(reply);

        const QList<ShareRecord> records = settings->shareRecords();
        QCOMPARE(records.size(), 1);
        // Dereferencing is fine here because the download with this id has just succeeded and
        // nothing has removed the entry since.
        const SharedFile file = *index->fileById(id);
        QCOMPARE(records[0].deviceId, QStringLiteral("d00dfeed"));
        QCOMPARE(records[0].deviceName, QStringLiteral("Phone"));
        QCOMPARE(records[0].fileId, id);
        QCOMPARE(records[0].path, QStringLiteral("Share/Café menu.pdf"));
        QCOMPARE(records[0].size, 13);
        QCOMPARE(records[0].modified.toMillis(), file.modified.toMillis());
        // The server stamps the record with the real time, so only nearness can be checked; one
        // minute leaves room for a slow machine.
        QVERIFY(qAbs(records[0].time.toMillis() - QDateTime::currentMSecsSinceEpoch()) < 60000);
    }

    void downloadMediaTypes_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("type");
        // This row adds a second notes.txt beside the one in docs. Whichever of them idOf finds,
        // the expected type is the same.
        QTest::newRow("text") << "notes.txt" << QByteArray("text/plain");
        QTest::newRow("no extension") << "README" << QByteArray("application/octet-stream");
        QTest::newRow("unknown extension") << "data.zzqx" << QByteArray("application/octet-stream");
        QTest::newRow("upper-case picture") << "IMG.JPG" << QByteArray("image/jpeg");
    }

    void downloadMediaTypes() {
        QFETCH(QString, name);
        QFETCH(QByteArray, type);
        // The content is the single letter x in every row, so the type can come only from the
        // name; IMG.JPG is overwritten and still has to be image/jpeg.
        writeFile(shareDir + "/" + name, "x");
        waitFor(index->refresh());
        const Reply reply = send("GET", "/download/" + idOf(name), Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("content-type"), type);
    }

    void deviceWithoutNameIsRecordedAsUnknown() {
        // Pairs with nothing but the PIN, so that the settings hold a token with neither device id
        // nor name.
        const Reply paired =
            send("POST", "/pair", Auth::none, R"({"pin":")" + settings->pin().toUtf8() + R"("})");
        QCOMPARE(paired.status, 200);
        // From here on Auth::valid speaks for the nameless device instead of the one from init.
        token = QJsonDocument::fromJson(paired.body).object().value("token").toString();
        QCOMPARE(send("GET", "/download/" + idOf("b.txt"), Auth::valid).status, 200);
        const QList<ShareRecord> records = settings->shareRecords();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].deviceId, QString());
        QCOMPARE(records[0].deviceName, QStringLiteral("Unknown device"));
    }

    // A HEAD request counts as a share just as a GET does. The length is given as 0, not as the
    // file's 13 bytes.
    void headOfDownloadSendsHeadersOnlyAndRecords() {
        const QString id = idOf(QStringLiteral("Café menu.pdf"));
        const Reply reply = send("HEAD", "/download/" + id, Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("content-length"), QByteArray("0"));
        QCOMPARE(reply.header("content-disposition"),
                 QByteArray("attachment; filename=\"Caf%C3%A9%20menu.pdf\""));
        QVERIFY(reply.body.isEmpty());
        checkCrossOriginHeaders(reply);
        QCOMPARE(settings->shareRecords().size(), 1);

        // On the wire: the headers and not one byte more; the connection stays usable.
        const QByteArray raw = rawExchange(
            "HEAD /download/" + id.toUtf8() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
            token.toUtf8() + "\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QVERIFY2(raw.startsWith("HTTP/1.1 200"), raw.constData());
        QVERIFY(raw.contains("\r\nContent-Length: 0\r\n"));
        // Skips the 4 bytes of the blank line that ends the first headers; the next answer must
        // begin right there.
        QVERIFY(raw.mid(raw.indexOf("\r\n\r\n") + 4).startsWith("HTTP/1.1 200"));
        // The same file for the same device again within a minute refreshes its record.
        QCOMPARE(settings->shareRecords().size(), 1);

        QCOMPARE(send("HEAD", "/ping").header("content-length"), QByteArray("0"));
    }

    // The file goes while its entry stays, so the id is still found and the failure comes only at
    // the disk: 410, unlike the 404 for an unknown id. The share is recorded even so, and the
    // failed download does not remove the entry.
    void downloadOfAVanishedFileIsGoneButRecorded() {
        const QString id = idOf(QStringLiteral("notes.txt"));
        QVERIFY(QFile::remove(shareDir + QStringLiteral("/docs/notes.txt")));
        const Reply reply = send("GET", "/download/" + id, Auth::valid);
        QCOMPARE(reply.status, 410);
        QCOMPARE(reply.body, QByteArray(R"({"error":"gone"})"));
        checkCrossOriginHeaders(reply);
        QCOMPARE(settings->shareRecords().size(), 1);
        QCOMPARE(settings->shareRecords()[0].fileId, id);
        QVERIFY(index->fileById(id));

        // Fetched once while the picture still exists, so the 410 after its removal can have no
        // other cause.
        const Reply thumb = send("GET", "/thumbnail/" + idOf("IMG.JPG"), Auth::valid);
        QCOMPARE(thumb.status, 200);
        QVERIFY(QFile::remove(shareDir + QStringLiteral("/IMG.JPG")));
        QCOMPARE(send("GET", "/thumbnail/" + idOf("IMG.JPG"), Auth::valid).status, 410);
    }

    void fileReplacedByOtherThingsIsNotServed_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::newRow("directory") << "directory" << 410;
        QTest::newRow("named pipe") << "pipe" << 410;
        QTest::newRow("link loop") << "loop" << 410;
    }

    // What matters is what now lies at the path, not what the index remembers of it.
    void fileReplacedByOtherThingsIsNotServed() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        const QString path = shareDir + QStringLiteral("/b.txt");
        const QString id = idOf(QStringLiteral("b.txt"));
        // The name has to be free first: making a folder, a pipe or a link fails where something
        // already exists.
        QVERIFY(QFile::remove(path));
        // The three cases fail differently. Opening a named pipe for reading normally blocks until
        // a writer comes, which would hang a server that simply opened it. A link that points to
        // itself cannot be resolved at all.
        if (kind == "directory")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "pipe")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(path, path));
        const Reply reply = send("GET", "/download/" + id, Auth::valid);
        QCOMPARE(reply.status, status);
        checkCrossOriginHeaders(reply);
        // The server keeps answering.
        QCOMPARE(send("GET", "/ping").status, 200);
    }

    // Sends the stored bytes themselves, with no scaling or re-encoding. Unlike a download, it has
    // no attachment name and leaves no share record.
    void thumbnailSendsThePictureUnchanged() {
        const Reply reply = send("GET", "/thumbnail/" + idOf(QStringLiteral("IMG.JPG")), Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, picture);
        QCOMPARE(reply.header("content-type"), QByteArray("image/jpeg"));
        QCOMPARE(reply.header("cache-control"), QByteArray("no-store"));
        QCOMPARE(reply.header("content-length"), QByteArray::number(picture.size()));
        QVERIFY(!reply.has("content-disposition"));
        QVERIFY(settings->shareRecords().isEmpty());
    }

    void deleteRemovesFileAndEntry_data() {
        QTest::addColumn<bool>("onDisk");
        QTest::newRow("file on disk") << true;
        QTest::newRow("file already gone") << false;
    }

    // A file that has already gone still gives success, since what the client asked for holds
    // either way. The entry must leave the index in both cases.
    void deleteRemovesFileAndEntry() {
        QFETCH(bool, onDisk);
        const QString path = shareDir + QStringLiteral("/docs/notes.txt");
        const QString id = idOf(QStringLiteral("notes.txt"));
        if (!onDisk)
            QVERIFY(QFile::remove(path));
        // Set up before the request, since a spy sees only signals sent after it was made. The
        // check below asks for at least one, as the exact number is not part of the contract.
        QSignalSpy changed(index.get(), &FileIndex::changed);
        const Reply reply = send("POST", "/delete/" + id, Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray(R"({"ok":true})"));
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!index->fileById(id));
        QCOMPARE(index->fileCount(), 4);
        QVERIFY(changed.count() >= 1);
        QVERIFY(settings->shareRecords().isEmpty());
        // The entry is gone by now, so repeating the same delete finds an unknown id.
        QCOMPARE(send("POST", "/delete/" + id, Auth::valid).status, 404);
    }

    void deleteThatFailsIsDeclined() {
        const QString folder = shareDir + QStringLiteral("/docs");
        const QString id = idOf(QStringLiteral("notes.txt"));
        // File permissions do not bind every user, root for one, so the test is skipped where the
        // folder cannot be protected.
        if (!makeUndeletable(folder))
            QSKIP("the folder cannot be made read-only here");
        const Reply reply = send("POST", "/delete/" + id, Auth::valid);
        // Undone before the checks: a failed check returns at once, and the folder would then stay
        // locked and hinder the removal of the temporary directory.
        restoreDeletable(folder);
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.body, QByteArray(R"({"error":"delete_declined"})"));
        QVERIFY(index->fileById(id));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/notes.txt")));
    }

    void largeBodiesAreNotKeptAndOtherRoutesIgnoreThem() {
        // 100 KiB is more than the 64 KiB a pairing body may have. Delete has no use for a body,
        // so the size must not make it fail.
        const QByteArray big(100 * 1024, 'x');
        const Reply reply = send("POST", "/delete/" + idOf(QStringLiteral("b.txt")), Auth::valid, big);
        QCOMPARE(reply.status, 200);
        QCOMPARE(index->fileCount(), 4);
    }

    // ---- pairing ----------------------------------------------------------------------------------------

    void pairing_data() {
        QTest::addColumn<QByteArray>("body"); // {pin} stands for the stored PIN
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("deviceName");

        QTest::newRow("exact") << QByteArray(R"({"pin":"{pin}","deviceId":"0a1b2c3d","deviceName":"Tablet"})")
                               << 200 << "0a1b2c3d"
                               << "Tablet";
        // Blanks around the PIN are trimmed before it is compared. A missing name becomes "Unknown
        // device", while a missing id, as in the next row, stays empty.
        QTest::newRow("spaces around")
            << QByteArray(R"({"pin":"  {pin} ","deviceId":"0a1b2c3d"})") << 200 << "0a1b2c3d"
            << "Unknown device";
        // In the raw string, \n is the JSON escape, so the server sees a real line break after the
        // PIN.
        QTest::newRow("trailing newline")
            << QByteArray(R"({"pin":"{pin}\n","deviceName":"Tablet"})") << 200 << ""
            << "Tablet";
        QTest::newRow("no device") << QByteArray(R"({"pin":"{pin}"})") << 200 << ""
                                   << "Unknown device";
        // Without quotes the PIN is a JSON number and is refused even though its digits are right.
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
        // The PIN in this body is correct; only the padding, 70 KiB once filled in, makes the
        // server refuse it.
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
        // Kept in order to show that a refused attempt issues no token.
        const QStringList before = settings->issuedTokens();
        const Reply reply = send("POST", "/pair", Auth::none, body);
        QCOMPARE(reply.status, status);
        checkCrossOriginHeaders(reply);
        QVERIFY(reply.header("content-type").startsWith("application/json"));
        if (status == 401) {
            QCOMPARE(reply.body, QByteArray(R"({"error":"invalid_pin"})"));
            // A body that cannot be used, even an empty one, counts as a failed attempt just like
            // a wrong PIN, so broken requests cannot be used to get around the lock.
            QCOMPARE(server->failedAttempts(), 1);
            QCOMPARE(settings->issuedTokens(), before);
            return;
        }
        // Anchored at both ends, so it also fixes the order of the keys and rules out extra
        // fields. The token is 24 lower-case hex digits.
        const char *pattern = "^\\{\"token\":\"([0-9a-f]{24})\",\"name\":\"My Device\"\\}$";
        const QRegularExpression form(QString::fromLatin1(pattern));
        const auto match = form.match(QString::fromUtf8(reply.body));
        QVERIFY2(match.hasMatch(), reply.body.constData());
        const QString issued = match.captured(1);
        QVERIFY(settings->issuedTokens().contains(issued));
        QCOMPARE(settings->deviceForToken(issued)->id, deviceId);
        QCOMPARE(settings->deviceForToken(issued)->name, deviceName);
        QCOMPARE(server->failedAttempts(), 0);
        // Uses the new token for the request below, to show that it really opens a guarded route.
        token = issued;
        QCOMPARE(send("GET", "/files", Auth::valid).status, 200);
    }

    void fiveFailuresLockPairingForEveryone() {
        // The fifth failure itself is still answered with 401; the lock it sets takes effect from
        // the next request on.
        for (int i = 1; i <= 5; ++i) {
            const Reply reply = send("POST", "/pair", Auth::none, pairBody("999999x"));
            QCOMPARE(reply.status, 401);
            QCOMPARE(reply.body, QByteArray(R"({"error":"invalid_pin"})"));
        }
        QCOMPARE(server->failedAttempts(), 5);
        QVERIFY(server->lockedUntil());

        // Another client, on its own connection, with the right PIN.
        QNetworkAccessManager other;
        const Reply locked = send("POST", "/pair", Auth::none, pairBody(settings->pin()), {}, &other);
        QCOMPARE(locked.status, 429);
        checkCrossOriginHeaders(locked);
        const QJsonObject object = QJsonDocument::fromJson(locked.body).object();
        // QJsonObject sorts its keys, so this shows only which ones exist. Their order on the wire
        // is checked on the raw text below.
        QCOMPARE(object.keys(), QStringList({"error", "retryAfter"}));
        QVERIFY(locked.body.startsWith(R"({"error":"locked","retryAfter":)"));
        const int retryAfter = object.value("retryAfter").toInt(-1);
        // The real clock is running here. With 29.9 seconds left of the 30, the whole seconds plus
        // one give 30.
        QVERIFY2(retryAfter >= 1 && retryAfter <= 30, locked.body.constData());
        // A request refused because of the lock is not counted, so waiting clients cannot make the
        // lock longer.
        QCOMPARE(server->failedAttempts(), 5);

        // The lock belongs to the server object, not to the listener.
        waitFor(server->stop());
        waitFor(server->start());
        QCOMPARE(send("POST", "/pair", Auth::none, pairBody(settings->pin())).status, 429);
    }

    // Eight wrong PINs in all, but with a success between the fours the count never reaches five,
    // so no lock is set.
    void fourFailuresThenSuccessStartsCountingAgain() {
        for (int i = 0; i < 4; ++i)
            QCOMPARE(send("POST", "/pair", Auth::none, pairBody("1")).status, 401);
        QCOMPARE(server->failedAttempts(), 4);
        QCOMPARE(send("POST", "/pair", Auth::none, pairBody(settings->pin())).status, 200);
        QCOMPARE(server->failedAttempts(), 0);
        QVERIFY(!server->lockedUntil());
        for (int i = 0; i < 4; ++i)
            QCOMPARE(send("POST", "/pair", Auth::none, pairBody("1")).status, 401);
        QVERIFY(!server->lockedUntil());
        QCOMPARE(send("POST", "/pair", Auth::none, pairBody(settings->pin())).status, 200);
    }

    void lockGrowsToItsCapWithTime() {
        QDateTime now = QDateTime::currentDateTime();
        // The lambda holds now by reference: changing the variable moves the server's time, and
        // minutes of lock pass without waiting.
        server->setClock([&now] { return now; });
        struct Step {
            int failures;
            int lockSeconds;
        };
        int failures = 0;
        // The lock begins at 30 seconds with the fifth failure and doubles with every five more:
        // 10 give 60, 15 give 120, 25 give 480. Thirty would give 960 but are held at the cap of
        // 600. The steps 6 and 31 show that failures in between set a new lock of unchanged
        // length.
        for (const Step step : {Step{5, 30},
                                {6, 30},
                                {10, 60},
                                {15, 120},
                                {20, 240},
                                {25, 480},
                                {30, 600},
                                {31, 600},
                                {45, 600}}) {
            while (failures < step.failures) {
                // Each failure comes after the previous lock has run out, so it is judged.
                if (server->lockedUntil())
                    now = server->lockedUntil()->addSecs(1);
                QCOMPARE(send("POST", "/pair", Auth::none, pairBody("nope")).status, 401);
                ++failures;
            }
            QCOMPARE(server->failedAttempts(), step.failures);
            // Can be exact because the clock stands still during the requests.
            QCOMPARE(now.secsTo(*server->lockedUntil()), step.lockSeconds);
            // The PIN is right but the lock comes first. This attempt must not count either, or
            // the total at the next step would be off.
            const Reply locked = send("POST", "/pair", Auth::none, pairBody(settings->pin()));
            QCOMPARE(locked.status, 429);
            // The announced wait is the whole seconds left plus one, so a client that waits that
            // long comes after the end: with exactly 30 seconds left it is told 31.
            QCOMPARE(QJsonDocument::fromJson(locked.body).object().value("retryAfter").toInt(),
                     step.lockSeconds + 1);
        }
        // With one millisecond left the whole seconds are 0, and the answer must still be 1, not
        // 0.
        now = server->lockedUntil()->addMSecs(-1);
        QCOMPARE(QJsonDocument::fromJson(send("POST", "/pair", Auth::none, pairBody("x")).body)
                     .object()
                     .value("retryAfter")
                     .toInt(),
                 1);
        // The end itself no longer belongs to the lock: at exactly that moment the right PIN is
        // accepted.
        now = *server->lockedUntil();
        QCOMPARE(send("POST", "/pair", Auth::none, pairBody(settings->pin())).status, 200);
        QCOMPARE(server->failedAttempts(), 0);
    }

    // ---- listener -------------------------------------------------------------------------------------

    void takenPortFallsBackToAFreeOne() {
        // Keeps a port occupied for the whole test, on all IPv4 addresses, which are also the ones
        // the server's log line names.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
        waitFor(server->stop());
        QCOMPARE(server->port(), 0);
        QVERIFY(!server->isListening());
        server->setPreferredPort(holder.serverPort());
        // Has to be in place before start, which writes the line looked for below.
        LogCapture log;
        waitFor(server->start());
        QVERIFY(server->isListening());
        QVERIFY(server->port() > 0);
        QVERIFY(server->port() != holder.serverPort());
        QVERIFY(LogCapture::lines().contains(
            QStringLiteral("HostServer listening on 0.0.0.0:%1").arg(server->port())));
        QCOMPARE(send("GET", "/ping").status, 200);
    }

    void startAndStopAlternate() {
        const int first = server->port();
        waitFor(server->start()); // already open: nothing changes
        QCOMPARE(server->port(), first);
        // Stopping twice in a row must be harmless, and each stop must leave the server able to
        // start again.
        for (int i = 0; i < 3; ++i) {
            waitFor(server->stop());
            waitFor(server->stop());
            QVERIFY(!server->isListening());
            QCOMPARE(rawExchange("GET /ping HTTP/1.0\r\n\r\n", 500), QByteArray("not connected"));
            waitFor(server->start());
            QCOMPARE(send("GET", "/ping").status, 200);
        }
    }

    void requestLogNamesEveryRequestButNoSecret() {
        LogCapture log;
        QCOMPARE(send("GET", "/files?sort=name", Auth::valid).status, 200);
        QCOMPARE(send("POST", "/pair", Auth::none, pairBody(settings->pin())).status, 200);
        QCOMPARE(send("GET", "/elsewhere").status, 404);
        // Three requests made one after another have to give exactly three lines, in that order,
        // each with method, status and target, the query string included.
        const QStringList lines = LogCapture::lines().filter(QStringLiteral("HostServer request: "));
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].contains(QStringLiteral(" GET 200 /files?sort=name")), qPrintable(lines[0]));
        QVERIFY2(lines[1].contains(QStringLiteral(" POST 200 /pair")), qPrintable(lines[1]));
        QVERIFY2(lines[2].contains(QStringLiteral(" GET 404 /elsewhere")), qPrintable(lines[2]));
        // Goes over all the captured lines, not just those about requests, since a token or PIN
        // could slip out in any message.
        for (const QString &line : LogCapture::lines()) {
            QVERIFY(!line.contains(token));
            QVERIFY(!line.contains(settings->pin()));
            for (const QString &issued : settings->issuedTokens())
                QVERIFY(!line.contains(issued));
        }
    }

    void multiMebibyteDownloadIsByteExact() {
        // The odd 123 bytes keep the size from being a multiple of any usual block size, so an
        // error in the last partial block would show.
        const QByteArray content = randomBytes(24 * 1024 * 1024 + 123);
        writeFile(shareDir + QStringLiteral("/big.bin"), content);
        waitFor(index->refresh());
        const Reply reply = send("GET", "/download/" + idOf(QStringLiteral("big.bin")), Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("content-length"), QByteArray::number(content.size()));
        QCOMPARE(reply.body.size(), content.size());
        QVERIFY(reply.body == content);
    }

    void manyDownloadsAtOnce() {
        const QByteArray content = randomBytes(2 * 1024 * 1024);
        writeFile(shareDir + QStringLiteral("/many.bin"), content);
        waitFor(index->refresh());
        const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha1);
        // All these clients come from this one address.
        HostServer::Limits limits;
        // The 36 transfers below all count against one address, so the limit is raised well above
        // that number.
        limits.connectionsPerAddress = 64;
        restartWith(limits);
        // Built after the restart, which may have changed the port.
        const QUrl url(base() + "/download/" + idOf(QStringLiteral("many.bin")));

        // Several managers, so that the transfers really run side by side.
        std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
        QList<QNetworkReply *> replies;
        // One Qt manager opens only a few connections to a host and queues the rest, 6 for
        // HTTP/1.1, so 6 managers with 6 requests each can have all 36 running together.
        for (int m = 0; m < 6; ++m) {
            managers.push_back(std::make_unique<QNetworkAccessManager>());
            for (int i = 0; i < 6; ++i) {
                QNetworkRequest request(url);
                request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
                replies.append(managers.back()->get(request));
            }
        }
        // Checks again and again while the event loop runs; a blocking wait here would also hold
        // up the server's side.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(replies.begin(), replies.end(), [](auto *r) { return r->isFinished(); }), 60000);
        for (QNetworkReply *reply : replies) {
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(QCryptographicHash::hash(reply->readAll(), QCryptographicHash::Sha1), digest);
            reply->deleteLater();
        }
        // One file to one device within a minute: one record, however many requests.
        QCOMPARE(settings->shareRecords().size(), 1);
        // The main loop stayed free for other requests throughout.
        QCOMPARE(send("GET", "/ping").status, 200);
    }

    // Stopping must break off a transfer under way and not wait for a client that might never read
    // the rest.
    void stopCutsAnOpenDownload() {
        const qsizetype size = 64 * 1024 * 1024;
        writeFile(shareDir + QStringLiteral("/huge.bin"), QByteArray(size, 'h'));
        waitFor(index->refresh());
        QTcpSocket socket;
        socket.setReadBufferSize(64 * 1024); // a slow reader: the server can't finish
        socket.connectToHost(QHostAddress::LocalHost, quint16(server->port()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /download/" + idOf(QStringLiteral("huge.bin")).toUtf8() +
                     " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n");
        // Makes sure the download has begun before the stop. The peek below looks at the status
        // without using up the bytes.
        QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 0, 10000);
        QVERIFY(socket.peek(12).startsWith("HTTP/1.1 200"));

        QElapsedTimer timer;
        timer.start();
        waitFor(server->stop());
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY(!server->isListening());

        qint64 received = 0;
        // Lifts the limit so that what is still under way can drain; with the small buffer full,
        // the socket might not get to see the close.
        socket.setReadBufferSize(0);
        QElapsedTimer drain;
        drain.start();
        while (socket.state() == QAbstractSocket::ConnectedState && drain.elapsed() < 10000) {
            socket.waitForReadyRead(100);
            received += socket.readAll().size();
        }
        received += socket.readAll().size();
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        // The count includes the response headers, so staying below the file size proves that part
        // of the file was cut off.
        QVERIFY2(received < size, QByteArray::number(received).constData());
    }

    void stopRacingRequestsNeverHangs() {
        // Requests caught at every stage (being read, waiting for the main loop, answered, sending) when the
        // listener closes.
        for (int round = 0; round < 30; ++round) {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (int i = 0; i < 4; ++i) {
                auto socket = std::make_unique<QTcpSocket>();
                socket->connectToHost(QHostAddress::LocalHost, quint16(server->port()));
                QVERIFY(socket->waitForConnected(5000));
                socket->write("GET /download/" + idOf(QStringLiteral("b.txt")).toUtf8() +
                              " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n");
                // Pushes the request out at once, because the event loop may not run again before
                // the stop.
                socket->flush();
                sockets.push_back(std::move(socket));
            }
            // Between 0 and 5 turns of the event loop let the requests get a different distance in
            // each round. The abort below falls on rounds with 0 or 3 turns.
            for (int spin = 0; spin < round % 6; ++spin)
                QCoreApplication::processEvents();
            if (round % 3 == 0)
                sockets.front()->abort(); // a client gone while its request is handled
            waitFor(server->stop());
            waitFor(server->start());
        }
        QCoreApplication::processEvents();
        QCOMPARE(send("GET", "/ping").status, 200);
    }

    void clientGoneBeforeTheAnswer() {
        const QByteArray request = "GET /download/" + idOf(QStringLiteral("b.txt")).toUtf8() +
                                   " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.toUtf8() +
                                   "\r\n\r\n";
        // Odd rounds give the server a turn before the client vanishes, even rounds cut the
        // connection straight away, so both orders occur.
        for (int i = 0; i < 20; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(server->port()));
            QVERIFY(socket.waitForConnected(5000));
            socket.write(request);
            socket.flush();
            socket.waitForBytesWritten(1000);
            if (i % 2)
                QCoreApplication::processEvents(); // let some requests reach their handler first
            socket.abort();
        }
        // At least one request must have reached the download and left its record, or the test
        // would have shown nothing about late answers.
        QTRY_VERIFY_WITH_TIMEOUT(settings->shareRecords().size() > 0, 10000);
        QCOMPARE(send("GET", "/ping").status, 200);
    }

    void malformedRequestsAreRefused_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer"); // the start of the answer before the connection is closed

        QTest::newRow("garbage line") << QByteArray("GARBAGE\r\n\r\n") << QByteArray("HTTP/1.1 400");
        QTest::newRow("space in target")
            << QByteArray("GET /pi ng HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("HTTP/1.1 400");
        QTest::newRow("no version") << QByteArray("GET /ping\r\nHost: x\r\n\r\n")
                                    << QByteArray("HTTP/1.1 400");
        QTest::newRow("header without colon")
            << QByteArray("GET /ping HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n")
            << QByteArray("HTTP/1.1 400");
        QTest::newRow("http/1.1 without host")
            << QByteArray("GET /ping HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 400");
        QTest::newRow("bad content length")
            << QByteArray("POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: banana\r\n\r\n")
            << QByteArray("HTTP/1.1 400");
    }

    void malformedRequestsAreRefused() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        const QByteArray received = rawExchange(request);
        // None of these requests asks for the close, so the server has to hang up by itself after
        // refusing.
        QVERIFY2(peerClosed, received.constData());
        QVERIFY2(received.startsWith(answer), received.constData());
        // The row that posts to /pair is refused as bad HTTP before pairing sees it, so it does
        // not count as a wrong PIN.
        QCOMPARE(server->failedAttempts(), 0);
        QCOMPARE(send("GET", "/ping").status, 200);
    }

    void oversizedHeadersAreRefused() {
        const QByteArray answer = rawExchange(
            "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(256 * 1024, 'p') + "\r\n\r\n");
        // No answer at all is accepted too: closing a connection with unread data can send a
        // reset, which may discard the reply before the client reads it.
        QVERIFY2(answer.startsWith("HTTP/1.1 4") || answer.isEmpty(), answer.left(200).constData());
        QCOMPARE(send("GET", "/ping").status, 200);
    }

    void idleConnectionsAreClosed() {
        HostServer::Limits limits;
        limits.idleTimeoutSeconds = 1;
        restartWith(limits);
        QTcpSocket idle;
        idle.connectToHost(QHostAddress::LocalHost, quint16(server->port()));
        QVERIFY(idle.waitForConnected(5000));
        // The blank line that ends the headers is missing, so the request never becomes complete.
        // Having sent something must not protect the connection from the one-second limit.
        idle.write("GET /ping HTTP/1.1\r\nHost: x\r\n"); // never finished
        QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QAbstractSocket::UnconnectedState, 10000);
    }
};

// Runs with a QCoreApplication only, so no display is needed. The include after it brings in the
// meta-object code, which a Q_OBJECT class defined in a source file needs.
QTEST_GUILESS_MAIN(HostServerTest)
#include "test_host_server.moc"
