/*
 * Runs ClientService against a fake HTTP server inside the test process and checks the text a
 * failure would show, the requests sent and the files left on disk. A test sets the fake's answer
 * for a path, runs a client coroutine to its end with runTask, and usually lets failureOf turn the
 * outcome into one comparable string. Operations that carry a token refuse to send it until
 * proveHost has succeeded for that address and token, so their tests call proven() first; pairing
 * needs no proof. Slots ending in _data fill the rows for the slot of the same name. The tests
 * that need a small disk mount one and skip when they cannot.
 */
#include "fake_http_server.h"
#include "protocol_vectors.h"
#include "receiving/client_service.h"
#include "sharing/host_protocol.h"
#include "test_support.h"
#include "utils/errors.h"
#include "wire_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using protocol::RouteId;

// Test data columns are stored by meta type, so the optional has to be known to Qt before
// addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(std::optional<int>)

namespace {
// Runs the task and returns the text screens would show for its failure ("" on success).
template <typename T> QString failureOf(QCoro::Task<T> task) {
    // The prefix keeps the exception's kind in the string: two failures with the same text still
    // differ if one is a PairException and the other a different AppError. An exception of some
    // other type is not caught here.
    try {
        // The task's value is dropped, so a test that needs the value calls runTask itself and
        // lets a failure throw.
        runTask(std::move(task));
        return QString();
    } catch (const NetworkError &e) {
        // Only the code is kept, not a text: a timeout, for example, becomes "network:" followed
        // by the number of QNetworkReply::TimeoutError.
        return QStringLiteral("network:%1").arg(e.code());
    } catch (const AppError &e) {
        // Caught by reference to the base, so the object keeps its real type and the cast can
        // still find a PairException in it.
        return (dynamic_cast<const PairException *>(&e) ? QStringLiteral("pair:")
                                                        : QStringLiteral("plain:")) +
               e.text();
    }
}
// One well-formed entry that other tests vary by text replacement. They rely on the quoted id, on
// its ending "89abcdef" and on "a.bin", which occurs in both path and name; changing any of these
// makes the replacements silently do nothing.
const QByteArray fileJson =
    R"({"id":"0123456789abcdef","path":"P/a.bin","name":"a.bin","size":4,"modified":"2024-05-01T09:30:12.000Z"})";
} // namespace

// Each test builds its own server and client, so proofs and recorded requests do not carry over
// from one row to the next. file() parses fileJson anew on each call, so a test may change its
// copy; it dereferences the result unchecked, which holds only while fileJson stays an acceptable
// entry.
class ClientServiceTest : public QObject {
    Q_OBJECT
    SharedFile file() { return *SharedFile::fromClientJson(QJsonDocument::fromJson(fileJson).object()); }

    // The fake holds the token "t" as the device "peer1", and the client has seen it prove so.
    static void proven(ClientService &client, FakeHttpServer &server) {
        // The fake must know how to answer before the client asks. If the proof fails, runTask
        // throws here, instead of the test going on to a confusing refusal later.
        server.answerProofs(QStringLiteral("t"), QStringLiteral("peer1"));
        runTask(client.proveHost(server.baseUrl(), QStringLiteral("t"), QStringLiteral("peer1")));
    }

    // A 16 MiB volume of its own mounted at `dir` (a tmpfs in a mount namespace of this process, so
    // nothing outlives the test); not mounted when this does not run as root on Linux.
    struct SmallVolume {
        // The path is kept as encoded bytes because both the mount and the later unmount need a C
        // string.
        explicit SmallVolume(const QString &dir) : path(QFile::encodeName(dir)) {
#ifdef __linux__
            // The order matters and the first failure ends the chain. The process first gets its
            // own mount namespace, then marks every mount in it private, since mounts may
            // otherwise propagate back to the system's namespace; only then is the tmpfs mounted.
            mounted = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("tmpfs", path.constData(), "tmpfs", 0, "size=16m") == 0;
#endif
        }
        // Declare the volume after the QTemporaryDir it covers: locals are destroyed in reverse
        // order, so the unmount comes first and the directory can then be removed.
        ~SmallVolume() {
#ifdef __linux__
            // MNT_DETACH takes the volume out of the tree even if a file on it is still open.
            // Without a successful mount there is nothing of ours to remove.
            if (mounted)
                umount2(path.constData(), MNT_DETACH);
#endif
        }
        // Must stay unchanged while mounted, as the destructor unmounts by it.
        QByteArray path;
        // Starts false and stays so off Linux or when a step fails; tests read it to decide
        // whether to skip.
        bool mounted = false;
    };

private slots:
    // A locked host says how long; a stranger's number is held to the longest real lock.
    void lockedHostSaysHowLong_data() {
        // The rows fix the range of the wait at 1 to 600 seconds: 30 passes unchanged, 1e300
        // becomes 600 and -5 becomes 1.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<int>>("seconds");
        QTest::newRow("as sent") << QByteArray(R"({"error":"locked","retryAfter":30})")
                                 << std::optional<int>(30);
        // 1e300 is valid JSON but far outside int, and converting such a double to int is
        // undefined in C++, so the bound has to be applied to the double first.
        QTest::newRow("held to ten minutes")
            << QByteArray(R"({"error":"locked","retryAfter":1e300})") << std::optional<int>(600);
        QTest::newRow("at least a second")
            << QByteArray(R"({"error":"locked","retryAfter":-5})") << std::optional<int>(1);
        // An unusable wait gives an empty optional, yet the failure is still reported as a lock
        // with the same message.
        QTest::newRow("not a number")
            << QByteArray(R"({"error":"locked","retryAfter":"soon"})") << std::optional<int>();
    }
    void lockedHostSaysHowLong() {
        QFETCH(QByteArray, body);
        QFETCH(std::optional<int>, seconds);
        FakeHttpServer server;
        server.on(testWire::path(RouteId::pair), {429, body, {{"Content-Type", "application/json"}}});
        ClientService client;
        // failureOf would keep only the text, so the exception is caught here to read retryAfter
        // as well.
        try {
            runTask(client.pair(server.baseUrl(), QStringLiteral("1"), QString(), QString()));
            QFAIL("a locked host paired");
        } catch (const PairException &e) {
            // The message stays the same for every row; the wait travels separately in retryAfter
            // and is not worked into this text.
            QCOMPARE(e.message(), QStringLiteral("Too many wrong PINs."));
            QCOMPARE(e.retryAfter(), seconds);
        }
    }

    void pairSendsBodyAndReadsToken() {
        FakeHttpServer server;
        server.on(testWire::path(RouteId::pair),
                  {200, R"({"token":"abc","name":"Host"})", {{"Content-Type", "application/json"}}});
        ClientService client;
        // The quotes in the device name show that the value is escaped as JSON: My "PC" has to
        // arrive as My \"PC\" in the body.
        QCOMPARE(runTask(client.pair(server.baseUrl(), QStringLiteral("123456"), QStringLiteral("dev1"),
                                     QStringLiteral("My \"PC\""))),
                 QStringLiteral("abc"));
        const auto &req = server.requests.first();
        QCOMPARE(req.method, QByteArray("POST"));
        // The comparison is byte for byte, so the key order pin, deviceId, deviceName and the lack
        // of spaces are part of what is expected. A QJsonObject would write its keys sorted, with
        // deviceId first.
        QCOMPARE(req.body,
                 QByteArray("{\"pin\":\"123456\",\"deviceId\":\"dev1\",\"deviceName\":\"My \\\"PC\\\"\"}"));
        // Only the start is compared, which leaves room for a charset after the type.
        QVERIFY(req.headers.value("content-type").startsWith("application/json"));
        // Pairing is what yields the token, so there is none to send yet.
        QVERIFY(!req.headers.contains("authorization"));
    }

    void statusMessages_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shown");
        // The same status reads differently by route: 401 means a wrong PIN when pairing, an
        // expired pairing for the list and for deletion, and a plain numbered failure for a
        // download.
        QTest::newRow("pair 401") << testWire::path(RouteId::pair) << 401 << "pair:Incorrect PIN.";
        QTest::newRow("pair 502") << testWire::path(RouteId::pair) << 502 << "pair:Host is offline.";
        QTest::newRow("pair 429") << testWire::path(RouteId::pair) << 429 << "pair:Too many wrong PINs.";
        // The "pair:" prefix matters as much as the text, because it shows that callers get a
        // PairException here and not just an AppError.
        QTest::newRow("list 401") << testWire::path(RouteId::files) << 401
                                  << "pair:Pairing expired — re-pair.";
        QTest::newRow("list 502") << testWire::path(RouteId::files) << 502 << "plain:Host is offline.";
        QTest::newRow("list 500") << testWire::path(RouteId::files) << 500
                                  << "plain:Could not load files (500).";
        QTest::newRow("download 410")
            << testWire::path(RouteId::download, "0123456789abcdef") << 410 << "plain:Download failed (410).";
        // A download gives 401 no special meaning, unlike the list and deletion, so it reads just
        // like the 410 above.
        QTest::newRow("download 401")
            << testWire::path(RouteId::download, "0123456789abcdef") << 401 << "plain:Download failed (401).";
        QTest::newRow("delete 401") << testWire::path(RouteId::deleteFile, "0123456789abcdef") << 401
                                    << "pair:Pairing expired — re-pair.";
        // For a deletion, 403 is the host's user saying no and gets its own sentence; other codes
        // such as 404 fall back to the numbered form.
        QTest::newRow("delete 403") << testWire::path(RouteId::deleteFile, "0123456789abcdef") << 403
                                    << "plain:Deletion was declined on the host device.";
        QTest::newRow("delete 404") << testWire::path(RouteId::deleteFile, "0123456789abcdef") << 404
                                    << "plain:Delete failed (404).";
        // Unlike pairing and listing, deletion does not turn 502 into "Host is offline."
        QTest::newRow("delete 502") << testWire::path(RouteId::deleteFile, "0123456789abcdef") << 502
                                    << "plain:Delete failed (502).";
    }
    void statusMessages() {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QString, shown);
        FakeHttpServer server;
        // Every row gets the same body, so the expected text can depend only on the route and the
        // status.
        server.on(path, {status, R"({"error":"x"})", {{"Content-Type", "application/json"}}});
        ClientService client;
        // Without the proof the client would refuse on its own and the status under test would
        // never be asked for.
        if (path != testWire::path(RouteId::pair))
            proven(client, server);
        QTemporaryDir dir;
        const QString dest = dir.filePath(QStringLiteral("a.bin"));
        QString result;
        // Picks the operation by the path of the row. A download path ends in an id, so it is
        // matched by its beginning, and what remains must be a deletion.
        if (path == testWire::path(RouteId::pair))
            result = failureOf(client.pair(server.baseUrl(), QStringLiteral("1"), QString(), QString()));
        else if (path == testWire::path(RouteId::files))
            result = failureOf(client.listFiles(server.baseUrl(), QStringLiteral("t"), 8s));
        else if (path.startsWith(testWire::path(RouteId::download)))
            result = failureOf(client.download(server.baseUrl(), QStringLiteral("t"), file(), dest));
        else
            result = failureOf(client.deleteOnHost(server.baseUrl(), QStringLiteral("t"), file().id));
        QCOMPARE(result, shown);
        // Matters for the download rows: an error answer must not be saved as if it were the file.
        QVERIFY(!QFile::exists(dest));
        // Exactly one entry means that the operation sent the token once, without a retry, and
        // that the proof request before it carried none.
        if (path != testWire::path(RouteId::pair))
            QCOMPARE(server.authorizations(), QByteArrayList{"Bearer t"});
    }

    // The golden exchanges the host server's tests replay too: each answer a host gives shows as it should.
    void readsTheHostsVectors_data() {
        QTest::addColumn<QJsonObject>("vector");
        // Vectors without a "client" text say nothing about what the client shows and are left out
        // here.
        for (const QJsonValue &v : protocolVectors("host_answers.json"))
            if (v[QLatin1String("client")].isString())
                QTest::newRow(qPrintable(v[QLatin1String("name")].toString())) << v.toObject();
    }
    void readsTheHostsVectors() {
        QFETCH(QJsonObject, vector);
        // The vectors name ids by placeholder. All three become the id from fileJson, which has
        // the form the client accepts.
        QString path = vector[QLatin1String("path")].toString();
        for (const char *name : {"{txt}", "{img}", "{clip}"})
            path.replace(QLatin1String(name), file().id);
        const auto route =
            protocol::matchHostRoute(vectorText(vector, "method").toStdString(), path.toStdString());
        // Ends the test before the empty result of an unmatched path is dereferenced below.
        QVERIFY(route);
        FakeHttpServer server;
        server.on(path.toUtf8(), {vector[QLatin1String("status")].toInt(),
                                  vectorText(vector, "body"),
                                  {{"Content-Type", "application/json; charset=utf-8"}}});
        ClientService client;
        // The route table decides whether a proof is needed, so a route that changes there is
        // followed here without an edit.
        if (route->route->needsToken)
            proven(client, server);
        QTemporaryDir dir;
        const QString token = QStringLiteral("t");
        // The last path segment, for example "0123456789abcdef" from a path ending in
        // "/0123456789abcdef". For pairing and listing it is not an id and goes unused.
        const QString id = path.section(u'/', -1);
        QString shown;
        switch (route->route->id) {
        case protocol::RouteId::pair:
            shown = failureOf(client.pair(server.baseUrl(), QStringLiteral("000000"), QString(), QString()));
            break;
        case protocol::RouteId::files:
            shown = failureOf(client.listFiles(server.baseUrl(), token, 8s));
            break;
        case protocol::RouteId::download: {
            // Only the id is taken from the vector; the listed size stays 4, so a successful
            // download vector needs a body of exactly 4 bytes.
            SharedFile wanted = file();
            wanted.id = id;
            shown = failureOf(
                client.download(server.baseUrl(), token, wanted, dir.filePath(QStringLiteral("a"))));
            break;
        }
        case protocol::RouteId::thumbnail:
            shown = failureOf(client.thumbnail(server.baseUrl(), token, id, 8s));
            break;
        case protocol::RouteId::deleteFile:
            shown = failureOf(client.deleteOnHost(server.baseUrl(), token, id));
            break;
        // The routes are spelled out with no default, so a compiler that checks switches can point
        // at a RouteId added later.
        case protocol::RouteId::ping:
        case protocol::RouteId::proof:
            QFAIL("no client operation asks this route");
        }
        // The vector's text uses the same prefixes as failureOf, with an empty string for an
        // answer that the client accepts.
        QCOMPARE(shown, vector[QLatin1String("client")].toString());
        // Guards against a match by luck: the message only counts if the client really asked the
        // path that the vector describes.
        QVERIFY(std::any_of(server.requests.begin(), server.requests.end(),
                            [&](const FakeHttpServer::Request &r) { return r.path == path.toUtf8(); }));
    }

    void listFilesKeepsOrderAndRejectsBadJson() {
        FakeHttpServer server;
        server.on(testWire::path(RouteId::files),
                  {200,
                   // The second entry has an id of its own: a repeated id would be dropped.
                   "{\"files\":[" + fileJson + "," +
                       QByteArray(fileJson).replace("a.bin", "b.bin").replace("89abcdef", "89abcdee") + "]}",
                   {{"Content-Type", "application/json; charset=utf-8"}}});
        ClientService client;
        proven(client, server);
        const auto files = runTask(client.listFiles(server.baseUrl(), QStringLiteral("t"), 8s));
        // Checked before indexing, since QCOMPARE leaves the test on a mismatch and files[1] would
        // otherwise be out of range.
        QCOMPARE(files.size(), 2);
        QCOMPARE(files[1].name, QStringLiteral("b.bin"));
        // The host's own path, "P/a.bin", must not turn up as an absolute path on this side.
        QCOMPARE(files[0].absolutePath, QString());
        // Replaces the answer for the same path with JSON that breaks off. The earlier proof still
        // holds, so the client asks again without a new one.
        server.on(testWire::path(RouteId::files), {200, "{\"files\":[", {}});
        // Only the beginning is compared; the detail in the parentheses is left open.
        QVERIFY(failureOf(client.listFiles(server.baseUrl(), QStringLiteral("t"), 8s))
                    .startsWith("plain:The host's answer could not be read ("));
    }

    // A stranger's answer is read only up to a limit, counted as it arrives (or as its length is
    // announced); past it the request is cut off with a message naming the limit.
    void oversizedAnswersAreCut_data() {
        QTest::addColumn<QByteArray>("path");
        // An endless answer has to be caught by counting bytes, an announced one already by its
        // length.
        QTest::addColumn<bool>("endless"); // or only announcing a length beyond the limit
        QTest::addColumn<QString>("shown");
        const QByteArray thumbnail = testWire::path(RouteId::thumbnail, "0123456789abcdef");
        const QString pairing = "pair:The host sent more than 64 KiB for its pairing answer.";
        const QString list = "plain:The host sent more than 64 MiB for its file list.";
        const QString picture = "plain:The host sent more than 8 MiB for a thumbnail.";
        QTest::newRow("pairing, endless") << testWire::path(RouteId::pair) << true << pairing;
        QTest::newRow("pairing, announced") << testWire::path(RouteId::pair) << false << pairing;
        QTest::newRow("file list, endless") << testWire::path(RouteId::files) << true << list;
        QTest::newRow("file list, announced") << testWire::path(RouteId::files) << false << list;
        QTest::newRow("thumbnail, endless") << thumbnail << true << picture;
        QTest::newRow("thumbnail, announced") << thumbnail << false << picture;
        const QByteArray preview = testWire::path(RouteId::download, "0123456789abcdef");
        // The preview uses the download route but is held in memory, so it has a fixed limit of
        // its own instead of a listed size.
        QTest::newRow("picture preview, endless")
            << preview << true << "plain:The host sent more than 64 MiB for the picture.";
    }
    void oversizedAnswersAreCut() {
        QFETCH(QByteArray, path);
        QFETCH(bool, endless);
        QFETCH(QString, shown);
        FakeHttpServer server;
        // Every answer begins well; some then never end, others announce a length they never reach.
        const QByteArray start =
            path == testWire::path(RouteId::files) ? "{\"files\":[" + fileJson : QByteArray("{\"token\":\"");
        server.on(path, {200, start, {{"Content-Type", "application/json"}}});
        // The repeated piece continues what the body began: further entries for the file list,
        // more letters inside the open string otherwise. The body is thus merely unfinished, not
        // malformed. The announced length is 65 MiB, just above the largest limit of 64 MiB and so
        // above the 64 KiB and 8 MiB limits too.
        if (endless)
            server.repeatBody(path, path == testWire::path(RouteId::files) ? "," + fileJson
                                                                           : QByteArray(64 * 1024, 'a'));
        else
            server.claimLength(path, 65 << 20);
        ClientService client;
        if (path != testWire::path(RouteId::pair))
            proven(client, server);
        // The 60 seconds given to the operations below leave time for 64 MiB to arrive, so that
        // the size limit ends the request and not the timeout.
        QString result;
        if (path == testWire::path(RouteId::pair))
            result = failureOf(client.pair(server.baseUrl(), QStringLiteral("1"), QString(), QString()));
        else if (path == testWire::path(RouteId::files))
            result = failureOf(client.listFiles(server.baseUrl(), QStringLiteral("t"), 60s));
        else if (path.startsWith(testWire::path(RouteId::thumbnail)))
            result = failureOf(client.thumbnail(server.baseUrl(), QStringLiteral("t"), file().id, 60s));
        else
            result = failureOf(client.picture(server.baseUrl(), QStringLiteral("t"), file().id, 60s));
        QCOMPARE(result, shown);
    }

    // The preview holds the picture in memory while it arrives: a host that trickles it is given up on,
    // and so is the request when the preview closes.
    void picturePreviewIsGivenUpOn() {
        FakeHttpServer server;
        server.on(testWire::path(RouteId::download, "0123456789abcdef"), {200, "", {}, true, true});
        ClientService client;
        proven(client, server);
        // Here the deadline of 300 ms runs out, which is reported as a timeout.
        QCOMPARE(failureOf(client.picture(server.baseUrl(), QStringLiteral("t"), file().id, 300ms)),
                 QStringLiteral("network:%1").arg(QNetworkReply::TimeoutError));
        // Stands in for the preview window: its only role is to be destroyed while the request is
        // running.
        auto *preview = new QObject;
        // Fires while runTask is waiting for the picture below, so the object goes away in the
        // middle of the request.
        QTimer::singleShot(50ms, preview, [preview] { delete preview; });
        // With 60 seconds allowed, the cancelled code can only come from the object's deletion
        // after 50 ms. The different code sets closing the preview apart from a slow host.
        QCOMPARE(failureOf(client.picture(server.baseUrl(), QStringLiteral("t"), file().id, 60s, preview)),
                 QStringLiteral("network:%1").arg(QNetworkReply::OperationCanceledError));
    }

    // Ids become part of request paths, so only ids as hosts make them are taken, each once; a list too
    // long to browse is refused as a whole.
    void fileListsAreVetted_data() {
        // Each id is a raw piece of JSON with its own quotes, so a row can also hold a number or
        // null.
        QTest::addColumn<QByteArrayList>("ids");
        QTest::addColumn<QString>("outcome"); // the names listed, or the failure
        QTest::newRow("well-formed") << QByteArrayList{"\"0123456789abcdef\"", "\"fedcba9876543210\""}
                                     << "0,1";
        // A hostile id, deliberately not a route of the table.
        QTest::newRow("a path for an id")
            << QByteArrayList{"\"../../../proof\"", "\"0123456789abcdef\""} << "1";
        QTest::newRow("capitals, short, long, escaped")
            << QByteArrayList{"\"0123456789ABCDEF\"", "\"0123456789abcde\"", "\"0123456789abcdef0\"",
                              "\"0123456789abcde\\u0066\"", "\"fedcba9876543210\""}
            << "3,4";
        // The first id has 16 digits, the right length, but it is a JSON number and not a string,
        // so it is dropped rather than converted.
        QTest::newRow("not text") << QByteArrayList{"1234567890123456", "null", "\"0123456789abcdef\""}
                                  << "2";
        // The third entry repeats the id of the first and is dropped, leaving names 0 and 1.
        QTest::newRow("repeated id keeps the first")
            << QByteArrayList{"\"0123456789abcdef\"", "\"fedcba9876543210\"", "\"0123456789abcdef\""}
            << "0,1";
    }
    void fileListsAreVetted() {
        QFETCH(QByteArrayList, ids);
        QFETCH(QString, outcome);
        QByteArray body = "{\"files\":[";
        // Each entry is named after its position, so the names that come back tell which entries
        // survived and in what order. For ids bad, good the list returns just "1".
        for (qsizetype i = 0; i < ids.size(); ++i)
            body += (i ? "," : "") + QByteArray(fileJson)
                                         .replace("\"0123456789abcdef\"", ids[i])
                                         .replace("a.bin", QByteArray::number(i));
        body += "]}";
        FakeHttpServer server;
        server.on(testWire::path(RouteId::files), {200, body, {{"Content-Type", "application/json"}}});
        ClientService client;
        proven(client, server);
        QStringList names;
        for (const SharedFile &listed : runTask(client.listFiles(server.baseUrl(), QStringLiteral("t"), 8s)))
            names << listed.name;
        // A bad entry costs only itself: the list still succeeds with the others.
        QCOMPARE(names.join(','), outcome);
    }

    void tooManyEntriesAreRefused() {
        FakeHttpServer server;
        // Empty entries: counted before any is read, so the count and not the form refuses them.
        QByteArray body = "{\"files\":[{}";
        // One entry is already in the body, so this makes 200,001, one past the limit. At about
        // 600 KB the body stays far below the 64 MiB limit, which therefore cannot be what refuses
        // it.
        for (int i = 0; i < 200000; ++i)
            body += ",{}";
        server.on(testWire::path(RouteId::files), {200, body + "]}", {{"Content-Type", "application/json"}}});
        ClientService client;
        proven(client, server);
        QCOMPARE(failureOf(client.listFiles(server.baseUrl(), QStringLiteral("t"), 30s)),
                 QStringLiteral("plain:The host sent more than 200,000 entries for its file list."));
    }

    void progressAgainstListedSizeWithoutContentLength() {
        FakeHttpServer server;
        // The false leaves out Content-Length, so the listed size is the only total that progress
        // can be measured against.
        server.on(testWire::path(RouteId::download, "0123456789abcdef"), {200, "abcdefgh", {}, false});
        ClientService client;
        proven(client, server);
        QTemporaryDir dir;
        QList<double> fractions;
        SharedFile listed = file();
        // Must equal the 8 bytes sent. With the 4 from fileJson the body would exceed the listing
        // and the download would fail.
        listed.size = 8;
        runTask(client.download(server.baseUrl(), QStringLiteral("t"), listed,
                                dir.filePath(QStringLiteral("x")), [&](double f) { fractions.append(f); }));
        // Must come before last(), which may not be called on an empty list.
        QVERIFY(!fractions.isEmpty());
        // All 8 of 8 bytes have arrived, so the last report has to be the full 1.0.
        QCOMPARE(fractions.last(), 1.0);
        QFile out(dir.filePath(QStringLiteral("x")));
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), QByteArray("abcdefgh"));
    }

    void emptyFileNeverReportsProgress() {
        FakeHttpServer server;
        server.on(testWire::path(RouteId::download, "0123456789abcdef"), {200, "", {}});
        ClientService client;
        proven(client, server);
        QTemporaryDir dir;
        SharedFile empty = file();
        // With a total of 0 there is no fraction to report: 0 of 0 would be a division by zero.
        empty.size = 0;
        int calls = 0;
        runTask(client.download(server.baseUrl(), QStringLiteral("t"), empty,
                                dir.filePath(QStringLiteral("e")), [&](double) { ++calls; }));
        QCOMPARE(calls, 0);
        // An empty file is still a complete download and has to appear under its name.
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("e"))));
    }

    void truncatedBodyLeavesNoFileUnderTheFinalName() {
        FakeHttpServer server;
        // Announces more bytes than it sends, then closes.
        server.on(testWire::path(RouteId::download, "0123456789abcdef"),
                  {200, "abc", {{"Content-Length", "100"}}, false});
        ClientService client;
        proven(client, server);
        QTemporaryDir dir;
        const QString dest = dir.filePath(QStringLiteral("t.bin"));
        SharedFile listed = file();
        // Agrees with the announced length, so the answer is not refused for its size at the start
        // and the test reaches the early end, after 3 of 100 bytes.
        listed.size = 100;
        QCOMPARE(failureOf(client.download(server.baseUrl(), QStringLiteral("t"), listed, dest)),
                 QStringLiteral("plain:The download ended early (3 of 100 bytes)."));
        QVERIFY(!QFile::exists(dest));
        // Hidden files are included so that a partial file under a dotted temporary name would be
        // noticed as well.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }

    // What a host announces and sends against what it listed: only the listed bytes are kept, and a
    // body that differs in any way leaves nothing behind.
    void downloadIsTheListedFile_data() {
        QTest::addColumn<qint64>("listed");
        QTest::addColumn<QByteArray>("body");
        // "length" announces the body's true size; "close" announces nothing, so only the end of
        // the connection marks the end of the body.
        QTest::addColumn<QString>("ending"); // "length", "close", "endless" or the Content-Length claimed
        QTest::addColumn<QString>("shown");
        const QByteArray ten("0123456789");
        const QByteArray hundred(100, 'h');
        const QString tooMuch = QStringLiteral("plain:The host sent more than the listed 10 bytes.");
        QTest::newRow("as listed") << qint64(10) << ten << "length"
                                   << "";
        QTest::newRow("as listed, ended by closing") << qint64(10) << ten << "close"
                                                     << "";
        // The ten bytes sent would be right, but the announcement of 52428800 (50 x 1024 x 1024)
        // already contradicts the listing.
        QTest::newRow("announces 50 MiB for 10 bytes")
            << qint64(10) << ten << "52428800"
            << "plain:The host offered 52428800 bytes for a file listed at 10 bytes.";
        QTest::newRow("announces less than listed")
            << qint64(1000) << hundred << "length"
            << "plain:The host offered 100 bytes for a file listed at 1000 bytes.";
        // No length is announced, so the excess can only be noticed by counting what arrives: 50
        // bytes against 10.
        QTest::newRow("sends more than listed") << qint64(10) << QByteArray(50, 'x') << "close" << tooMuch;
        QTest::newRow("endless") << qint64(10) << QByteArray() << "endless" << tooMuch;
        QTest::newRow("ends early") << qint64(1000) << hundred << "close"
                                    << "plain:The download ended early (100 of 1000 bytes).";
        // Announcement and listing agree on 1000 here, so only the count at the end shows that 900
        // bytes are missing.
        QTest::newRow("ends before its announced length")
            << qint64(1000) << hundred << "1000"
            << "plain:The download ended early (100 of 1000 bytes).";
    }
    void downloadIsTheListedFile() {
        QFETCH(qint64, listed);
        QFETCH(QByteArray, body);
        QFETCH(QString, ending);
        QFETCH(QString, shown);
        const QByteArray path = testWire::path(RouteId::download, "0123456789abcdef");
        FakeHttpServer server;
        server.on(path, {200, body, {}, ending == "length"});
        // Any ending that is not one of the three words is read as a number and claimed as the
        // length, such as "1000" for a body of 100 bytes.
        if (ending == "endless")
            server.repeatBody(path, QByteArray(64 << 10, 'x'));
        else if (ending != "length" && ending != "close")
            server.claimLength(path, ending.toLongLong());
        ClientService client;
        proven(client, server);
        QTemporaryDir dir;
        const QString dest = dir.filePath(QStringLiteral("a.bin"));
        SharedFile wanted = file();
        wanted.size = listed;
        QCOMPARE(failureOf(client.download(server.baseUrl(), QStringLiteral("t"), wanted, dest)), shown);
        if (shown.isEmpty()) {
            QFile saved(dest);
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), body);
        } else {
            // Neither the final name nor a partial file may remain, whichever check failed.
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        }
    }

    // A download needs room for the listed size beside what is kept free on the volume, and is not even
    // asked for without it. The volume is a real small one.
    void refusesWhatTheDiskCannotHold_data() {
        QTest::addColumn<qint64>("listed");
        QTest::addColumn<qint64>("keptFree"); // -1: what the volume keeps by its size
        QTest::addColumn<bool>("saved");
        constexpr qint64 MiB = 1 << 20;
        // 8 MiB plus 2 MiB kept free is 10 of the 16 MiB.
        QTest::newRow("fits beside what is kept free") << 8 * MiB << 2 * MiB << true;
        // The file alone would fit, but 15 plus 2 MiB is 17, more than the volume has.
        QTest::newRow("would eat into what is kept free") << 15 * MiB << 2 * MiB << false;
        // A small volume keeps a share of its size (0.8 MiB of 16 MiB), not a fixed gigabyte.
        QTest::newRow("small volume, small file") << 8 * MiB << qint64(-1) << true;
        // 15.5 MiB plus the share of 0.8 MiB is 16.3, just over the 16 MiB.
        QTest::newRow("small volume, nearly its size") << 15 * MiB + MiB / 2 << qint64(-1) << false;
    }
    void refusesWhatTheDiskCannotHold() {
        QFETCH(qint64, listed);
        QFETCH(qint64, keptFree);
        QFETCH(bool, saved);
        QTemporaryDir dir;
        // Mounted over the temporary directory, so everything written below dir lands on the small
        // volume.
        SmallVolume volume(dir.path());
        if (!volume.mounted)
            QSKIP("Mounting a small volume needs root");
        const QByteArray path = testWire::path(RouteId::download, "0123456789abcdef");
        FakeHttpServer server;
        // The body really has the listed size, so the rows that fit run to a complete download.
        server.on(path, {200, QByteArray(listed, 'x'), {}});
        ClientService client;
        // For -1 the setter is not called, and the client's own rule for the volume applies.
        if (keptFree >= 0)
            client.setKeptFree(keptFree);
        proven(client, server);
        const QString dest = dir.filePath(QStringLiteral("big.bin"));
        SharedFile wanted = file();
        wanted.size = listed;
        const QString failure =
            failureOf(client.download(server.baseUrl(), QStringLiteral("t"), wanted, dest));
        if (saved) {
            QCOMPARE(failure, QString());
            QCOMPARE(QFileInfo(dest).size(), listed);
            return;
        }
        // The folder has to be named in the message; the text after the colon is left open.
        QVERIFY2(failure.startsWith(QStringLiteral("plain:Not enough free space in ") + dir.path() + ": "),
                 qPrintable(failure));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        // Looks for the download path alone, because the request for the proof is in the list as
        // well.
        QVERIFY(std::none_of(server.requests.cbegin(), server.requests.cend(),
                             [&](const FakeHttpServer::Request &r) { return r.path == path; }));
    }

    // Two downloads that each fit alone but not together: the second to run short of room stops before
    // the disk is full, and the other one completes.
    void keepsFreeSpaceWhileRunning() {
        QTemporaryDir dir;
        SmallVolume volume(dir.path());
        if (!volume.mounted)
            QSKIP("Mounting a small volume needs root");
        constexpr qint64 MiB = 1 << 20;
        FakeHttpServer server;
        server.on(testWire::path(RouteId::download, "0123456789abcdef"),
                  {200, QByteArray(10 * MiB, 'x'), {}});
        ClientService client;
        // One download needs 10 + 2 = 12 of 16 MiB and may start. Both need 20 + 2 = 22, so a
        // check made only at the start would let both in while the volume is still empty.
        client.setKeptFree(2 * MiB);
        proven(client, server);
        SharedFile wanted = file();
        wanted.size = 10 * MiB;
        // dest is taken by value so that the coroutine owns it: the callers pass temporaries,
        // which are gone by the time it resumes after a suspension. The lambda itself captures by
        // reference and has to outlive its tasks, which it does as a local of this test.
        const auto attempt = [&](QString dest) -> QCoro::Task<QString> {
            try {
                co_await client.download(server.baseUrl(), QStringLiteral("t"), wanted, dest);
                co_return QString();
            } catch (const AppError &e) {
                co_return e.text();
            }
        };
        const auto both = [&]() -> QCoro::Task<QStringList> {
            // A QCoro task starts running when it is called, so both downloads are under way
            // before the first co_await. Awaiting each one right after its call would run them one
            // after the other and never create the shortage.
            auto first = attempt(dir.filePath(QStringLiteral("one.bin")));
            auto second = attempt(dir.filePath(QStringLiteral("two.bin")));
            QStringList outcomes;
            outcomes << co_await first;
            outcomes << co_await second;
            co_return outcomes;
        };
        QStringList outcomes = runTask(both());
        // Either download may be the one that stops. Sorting puts the empty string of the
        // successful one first, whichever it was.
        outcomes.sort();
        QCOMPARE(outcomes.size(), 2);
        QCOMPARE(outcomes[0], QString());
        QVERIFY2(outcomes[1].startsWith(QStringLiteral("Not enough free space in ") + dir.path() + ": "),
                 qPrintable(outcomes[1]));
        const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        // The stopped download must have removed its partial file, including a hidden one.
        QCOMPARE(left.size(), 1);
        // The name is taken from the listing because either file may be the survivor; its full
        // size shows that it was not cut short.
        QCOMPARE(QFileInfo(dir.filePath(left[0])).size(), 10 * MiB);
    }

    void networkFailuresPassThrough() {
        ClientService client;
        // Nothing listens on this port: the platform's refusal.
        QCOMPARE(failureOf(client.proveHost(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("t"),
                                            QStringLiteral("peer1"))),
                 QStringLiteral("network:%1").arg(QNetworkReply::ConnectionRefusedError));
        FakeHttpServer server;
        // Needed so that the listing below is actually sent and can run into its timeout, instead
        // of being refused beforehand.
        proven(client, server);
        server.on(testWire::path(RouteId::files), {200, "", {}, true, true});
        QCOMPARE(failureOf(client.listFiles(server.baseUrl(), QStringLiteral("t"), 300ms)),
                 QStringLiteral("network:%1").arg(QNetworkReply::TimeoutError));
    }

    // What a host at an address answers to the proof, and what the client makes of it. Unless it proves
    // to hold the token, the host never sees the token, and the token-carrying operations refuse to send
    // it there afterwards.
    void tokenOnlyAfterProof_data() {
        QTest::addColumn<QString>("answer");
        // Being offline or silent says nothing about who the host is, so those two rows expect
        // their own failure and not the refusal.
        QTest::addColumn<QString>("outcome");
        const QString refused = QStringLiteral("plain:Not the device you paired with.");
        QTest::newRow("holder of the token") << "holder"
                                             << "";
        QTest::newRow("token unknown there") << "unknown" << refused;
        QTest::newRow("no such route") << "route" << refused;
        QTest::newRow("MAC replayed from another nonce") << "replay" << refused;
        QTest::newRow("MAC for another device id") << "other id" << refused;
        QTest::newRow("MAC in capitals") << "capitals" << refused;
        QTest::newRow("not JSON") << "garbage" << refused;
        QTest::newRow("endless answer") << "huge" << refused;
        QTest::newRow("relay: host not connected") << "502"
                                                   << "plain:Host is offline.";
        QTest::newRow("never answers")
            << "stall" << QStringLiteral("network:%1").arg(QNetworkReply::TimeoutError);
    }
    void tokenOnlyAfterProof() {
        QFETCH(QString, answer);
        QFETCH(QString, outcome);
        // Long and distinctive enough for the search through the request body below to mean
        // something; a token like "t" would occur by chance.
        const QString token = QStringLiteral("0123456789abcdef01234567");
        const QString oldNonce = QStringLiteral("00112233445566778899aabbccddeeff");
        FakeHttpServer server;
        // Set for every row, so that a client that wrongly sent the token would get a good list
        // and the comparison below would notice.
        server.on(testWire::path(RouteId::files),
                  {200, R"({"files":[]})", {{"Content-Type", "application/json"}}});
        QStringList nonces;
        // The answer has to be computed for each request, since a valid MAC depends on the nonce
        // that the client has just chosen.
        server.handle(
            testWire::path(RouteId::proof),
            [&](const FakeHttpServer::Request &req) -> FakeHttpServer::Response {
                const QJsonObject body = QJsonDocument::fromJson(req.body).object();
                const QString nonce = body.value(QStringLiteral("nonce")).toString();
                nonces << nonce;
                // Wraps a MAC as a well-formed answer, so the rows using it can fail only because
                // of the MAC's value.
                const auto mac = [](const QString &text) {
                    return FakeHttpServer::Response{200, R"({"mac":")" + text.toLatin1() + R"("})", {}};
                };
                // The one accepted answer: the MAC is made from this token, this nonce and this
                // device id. The replay and other id rows each change one of these and must be
                // refused.
                if (answer == "holder")
                    return mac(HostProtocol::proofMac(token, nonce, QStringLiteral("peer1")));
                if (answer == "unknown")
                    return {404, R"({"error":"unknown_token"})", {}};
                if (answer == "route")
                    return {404, "Route not found", {}};
                if (answer == "replay")
                    return mac(HostProtocol::proofMac(token, oldNonce, QStringLiteral("peer1")));
                if (answer == "other id")
                    return mac(HostProtocol::proofMac(token, nonce, QStringLiteral("peer2")));
                // The same digits in upper case: the MAC is compared as exact text, so a different
                // spelling does not count.
                if (answer == "capitals")
                    return mac(HostProtocol::proofMac(token, nonce, QStringLiteral("peer1")).toUpper());
                // Complete JSON, but with 1 MiB of letters where a MAC belongs; too much data
                // counts as a refusal, not as a network failure.
                if (answer == "huge")
                    return {200, "{\"mac\":\"" + QByteArray(1 << 20, 'a') + "\"}", {}};
                if (answer == "502")
                    return {502, "", {}};
                if (answer == "stall")
                    return {200, "", {}, true, true};
                // Reached by the garbage row: JSON that stops before its value.
                return {200, "{\"mac\":", {}};
            });
        ClientService client;
        // Keeps the row that never gets an answer short.
        client.setProofTimeout(300ms);
        // Has to be connected before the proof runs, or the signal would be missed.
        QSignalSpy refusals(&client, &ClientService::proofRefused);
        QCOMPARE(failureOf(client.proveHost(server.baseUrl(), token, QStringLiteral("peer1"))), outcome);
        // The signal goes with the refusal only. "Host is offline." and a timeout must not raise
        // it, as they do not show a wrong device.
        QCOMPARE(refusals.count(), outcome.startsWith("plain:Not") ? 1 : 0);

        // The proof names the token by its digest, with a fresh nonce, and carries no token.
        QCOMPARE(server.requests.size(), 1);
        const auto &asked = server.requests.first();
        QCOMPARE(asked.method, QByteArray("POST"));
        QVERIFY(!asked.headers.contains("authorization"));
        const QJsonObject body = QJsonDocument::fromJson(asked.body).object();
        QCOMPARE(body.value("tokenId").toString(), HostProtocol::tokenId(token));
        QVERIFY(!asked.body.contains(token.toUtf8()));
        // 32 lower-case hex digits are 16 bytes. value(0) yields an empty string if no nonce was
        // recorded, which fails the check instead of reading out of range.
        QVERIFY(HostProtocol::isLowerHex(nonces.value(0), 32));

        // Tried after every outcome: it must work after a proof and be refused after anything
        // else.
        const QString listing = failureOf(client.listFiles(server.baseUrl(), token, 8s));
        if (outcome.isEmpty()) {
            QCOMPARE(listing, QString());
            QCOMPARE(server.authorizations(), QByteArrayList{"Bearer " + token.toUtf8()});
            // Proven once for the run; another token, or a forgotten proof, must prove again, afresh.
            QCOMPARE(failureOf(client.listFiles(server.baseUrl(), QStringLiteral("t"), 8s)),
                     QStringLiteral("plain:Not the device you paired with."));
            // Proofs are forgotten by device id, while isProven asks by address and token, so the
            // client has to connect the two.
            client.forgetProofs(QStringLiteral("peer1"));
            QVERIFY(!client.isProven(server.baseUrl(), token));
            runTask(client.proveHost(server.baseUrl(), token, QStringLiteral("peer1")));
            // Two proofs in all: the refused listing with the other token did not start one by
            // itself.
            QCOMPARE(nonces.size(), 2);
            QVERIFY(nonces[0] != nonces[1]);
        } else {
            // The same refusal also follows an offline or silent host, since having no proof is
            // enough, whatever the reason.
            QCOMPARE(listing, QStringLiteral("plain:Not the device you paired with."));
            QTemporaryDir dir;
            // Only some failure is required from these operations; the checks after them show that
            // nothing was sent.
            QVERIFY(failureOf(client.download(server.baseUrl(), token, file(), dir.filePath("x"))) != "");
            QVERIFY(failureOf(client.deleteOnHost(server.baseUrl(), token, file().id)) != "");
            QVERIFY(failureOf(client.thumbnail(server.baseUrl(), token, file().id, 8s)) != "");
            QVERIFY(server.authorizations().isEmpty());
            // Still just the proof from the start: each operation was refused before a request
            // went out.
            QCOMPARE(server.requests.size(), 1);
        }
    }
};

// The tests need an event loop for network and timers but no window system, so this main creates a
// QCoreApplication. The moc output is included below because the Q_OBJECT class is defined in a
// source file and not in a header.
QTEST_GUILESS_MAIN(ClientServiceTest)
#include "test_client_service.moc"
