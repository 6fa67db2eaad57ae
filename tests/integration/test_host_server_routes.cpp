/*
 * Sends requests to a running host server and compares status, body and headers with what each
 * route should answer. One table covers refusals and preflight requests, and a second set of rows
 * replays exchanges read from a vector file and holds their statuses against the route table. The
 * remaining tests follow the identity answer and the file list while the name, the index or the
 * files change. Paths in the tables carry placeholders for file ids, which are filled in once the
 * index of the current row exists.
 */
#include "host_server_fixture.h"
#include "protocol/routes.h"
#include "protocol_vectors.h"
#include "wire_paths.h"

using protocol::RouteId;

// The routes, their authorisation and cross-origin headers, and the file list.
class HostServerRoutesTest : public HostServerFixture {
    Q_OBJECT

private slots:
    // Runs again for every row, so the five files counted in `routeMatrix` are there even after a
    // test that deletes one.
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void routeMatrix_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path"); // {clip}, {img}, {txt} stand for those files' ids
        QTest::addColumn<Auth>("auth");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        const QByteArray unauthorized = R"({"error":"unauthorized"})";
        const QByteArray notFound = R"({"error":"not_found"})";
        const QByteArray noRoute = "Route not found";

        QTest::newRow("files without token")
            << QByteArray("GET") << testWire::pathText(RouteId::files) << Auth::none << 401 << unauthorized;
        // The token is checked before the id is looked up. A 404 here would tell a caller without
        // a token which ids exist.
        QTest::newRow("unknown id without token is 401 not 404")
            << QByteArray("GET") << testWire::pathText(RouteId::download, "ffffffffffffffff") << Auth::none
            << 401 << unauthorized;
        // The file exists and only the case of the scheme differs, so the scheme is matched
        // exactly.
        QTest::newRow("lower-case bearer")
            << QByteArray("GET") << testWire::pathText(RouteId::download, "{txt}") << Auth::lowerCaseScheme
            << 401 << unauthorized;
        QTest::newRow("scheme without space") << QByteArray("GET") << testWire::pathText(RouteId::files)
                                              << Auth::noSpace << 401 << unauthorized;
        QTest::newRow("token not issued")
            << QByteArray("GET") << testWire::pathText(RouteId::thumbnail, "{img}") << Auth::unknownToken
            << 401 << unauthorized;
        QTest::newRow("delete without token")
            << QByteArray("POST") << testWire::pathText(RouteId::deleteFile, "{txt}") << Auth::none << 401
            << unauthorized;
        QTest::newRow("unknown id") << QByteArray("GET")
                                    << testWire::pathText(RouteId::download, "ffffffffffffffff")
                                    << Auth::valid << 404 << notFound;
        // The slashes are percent-encoded, so the text stays one path segment and reaches the
        // download route as an id. That is why the JSON error is expected and not the plain "Route
        // not found".
        QTest::newRow("id that is no id")
            << QByteArray("GET") << testWire::pathText(RouteId::download, "..%2F..%2Fetc%2Fpasswd")
            << Auth::valid << 404 << notFound;
        // Ids are compared with their case, so the upper-case form of an existing id finds
        // nothing.
        QTest::newRow("upper-case id") << QByteArray("GET") << testWire::pathText(RouteId::download, "{TXT}")
                                       << Auth::valid << 404 << notFound;
        QTest::newRow("thumbnail of unknown id")
            << QByteArray("GET") << testWire::pathText(RouteId::thumbnail, "0000000000000000") << Auth::valid
            << 404 << notFound;
        // The file is in the index but has no picture, which is told apart from an unknown id by
        // its own error.
        QTest::newRow("thumbnail of a video")
            << QByteArray("GET") << testWire::pathText(RouteId::thumbnail, "{clip}") << Auth::valid << 404
            << QByteArray(R"({"error":"no_thumb"})");
        QTest::newRow("delete of unknown id")
            << QByteArray("POST") << testWire::pathText(RouteId::deleteFile, "0000000000000000")
            << Auth::valid << 404 << notFound;
        // A known path with the wrong method counts as no route and gets 404, not 405.
        QTest::newRow("get of pair") << QByteArray("GET") << testWire::pathText(RouteId::pair) << Auth::none
                                     << 404 << noRoute;
        QTest::newRow("post of files")
            << QByteArray("POST") << testWire::pathText(RouteId::files) << Auth::valid << 404 << noRoute;
        QTest::newRow("get of delete")
            << QByteArray("GET") << testWire::pathText(RouteId::deleteFile, "{txt}") << Auth::valid << 404
            << noRoute;
        // "/nowhere" and "/files/" are deliberately not routes.
        QTest::newRow("unknown path") << QByteArray("GET") << "/nowhere" << Auth::valid << 404 << noRoute;
        QTest::newRow("trailing slash") << QByteArray("GET") << "/files/" << Auth::valid << 404 << noRoute;
        QTest::newRow("put") << QByteArray("PUT") << testWire::pathText(RouteId::ping) << Auth::none << 404
                             << noRoute;
        QTest::newRow("delete method")
            << QByteArray("DELETE") << testWire::pathText(RouteId::deleteFile, "{txt}") << Auth::valid << 404
            << noRoute;
        // OPTIONS gets 200 with an empty body before path or token is looked at. Browsers send the
        // cross-origin preflight without the Authorization header, so demanding a token here would
        // block their real requests.
        QTest::newRow("options of unknown path")
            << QByteArray("OPTIONS") << "/nowhere" << Auth::none << 200 << QByteArray();
        QTest::newRow("options of a guarded route")
            << QByteArray("OPTIONS") << testWire::pathText(RouteId::files) << Auth::none << 200
            << QByteArray();
    }

    void routeMatrix() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(Auth, auth);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // Qt Test collects the rows before `init` runs, so the ids can be looked up only here.
        // QString::replace heeds case by default, which keeps {txt} and {TXT} apart.
        path.replace(QStringLiteral("{clip}"), idOf(QStringLiteral("clip.MP4")))
            .replace(QStringLiteral("{img}"), idOf(QStringLiteral("IMG.JPG")))
            .replace(QStringLiteral("{txt}"), idOf(QStringLiteral("notes.txt")))
            .replace(QStringLiteral("{TXT}"), idOf(QStringLiteral("notes.txt")).toUpper());
        const Reply reply = send(method, path, auth);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        checkCrossOriginHeaders(reply);
        // Holds for empty bodies too, where the header must be present and say 0.
        QCOMPARE(reply.header("content-length"), QByteArray::number(body.size()));
        // Only the JSON answers are held to this type; the plain "Route not found" and the empty
        // preflight body are passed over.
        if (body.startsWith('{'))
            QVERIFY(reply.header("content-type").startsWith("application/json"));
        // Nothing was deleted, downloaded or recorded by any of these.
        QCOMPARE(index->fileCount(), 5);
        QVERIFY(settings->shareRecords().isEmpty());
    }

    // The golden exchanges the client's tests replay too: every answer is one the route table lists.
    void answersTheVectors_data() {
        QTest::addColumn<QJsonObject>("vector");
        // Each vector becomes a row under its own name, so a failure names the exchange that
        // broke.
        for (const QJsonValue &v : protocolVectors("host_answers.json"))
            QTest::newRow(qPrintable(v[QLatin1String("name")].toString())) << v.toObject();
    }
    void answersTheVectors() {
        QFETCH(QJsonObject, vector);
        QString path = vector[QLatin1String("path")].toString();
        path.replace(QStringLiteral("{clip}"), idOf(QStringLiteral("clip.MP4")))
            .replace(QStringLiteral("{img}"), idOf(QStringLiteral("IMG.JPG")))
            .replace(QStringLiteral("{txt}"), idOf(QStringLiteral("notes.txt")));
        // Any value other than "valid" is sent without a token.
        const Auth auth =
            vector[QLatin1String("auth")].toString() == QLatin1String("valid") ? Auth::valid : Auth::none;
        const QByteArray method = vectorText(vector, "method");
        const Reply reply = send(method, path, auth, vectorText(vector, "request"));
        QCOMPARE(reply.status, vector[QLatin1String("status")].toInt());
        QCOMPARE(reply.body, vectorText(vector, "body"));
        checkCrossOriginHeaders(reply);
        // The string_view does not own its bytes, so `method` has to be a named variable that
        // outlives the call.
        const auto route = protocol::matchHostRoute(
            std::string_view(method.constData(), std::size_t(method.size())), path.toStdString());
        // A vector whose method and path match no route has no list of answers to be held against,
        // so only its status, body and headers are checked.
        if (route) {
            const auto &answers = route->route->answers;
            QVERIFY(std::find(answers.begin(), answers.end(), reply.status) != answers.end());
        }
    }

    void pingAnswersIdentity() {
        const Reply reply = send("GET", testWire::pathText(RouteId::ping));
        QCOMPARE(reply.status, 200);
        // Compared byte by byte, so the order of the fields and the lack of spaces are part of
        // what is checked.
        const QByteArray expected = "{\"app\":\"sendwick\",\"id\":\"" + settings->deviceId().toUtf8() +
                                    "\",\"name\":\"My Device\",\"files\":5}";
        QCOMPARE(reply.body, expected);
        QVERIFY(reply.header("content-type").startsWith("application/json"));
        checkCrossOriginHeaders(reply);

        // The new name must show without a restart. Its quotes have to be escaped in the JSON:
        // Desk "PC" goes out as Desk \"PC\".
        waitFor(settings->setDeviceName(QStringLiteral("Desk \"PC\"")));
        QVERIFY(send("GET", testWire::pathText(RouteId::ping)).body.contains("\"name\":\"Desk \\\"PC\\\"\""));
    }

    // Builds the list from the index as it stands at the time of the call, with a comma before
    // each entry but the first. Call it after a change and not before, or it describes the old
    // state.
    QByteArray expectedFileList() const {
        QByteArray expected = "{\"files\":[";
        const QList<SharedFile> files = index->files();
        for (qsizetype i = 0; i < files.size(); ++i)
            expected += (i ? "," : "") + files[i].toClientJson();
        return expected + "]}";
    }

    void filesListsTheIndexInItsOrder() {
        // The query string must not keep the path from matching its route.
        const Reply reply = send("GET", testWire::pathText(RouteId::files) + "?fresh=1", Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, expectedFileList());
        // The order ignores case: by plain byte value "C" (67) would come before "b" (98), and the
        // menu would be first.
        QVERIFY(reply.body.indexOf("Share/b.txt") < reply.body.indexOf("Share/Café menu.pdf"));
        // Clients see paths that begin with the name of the shared folder, not where that folder
        // lies on the host.
        QVERIFY(!reply.body.contains(shareDir.toUtf8()));
        // The length counts bytes, not characters: the é in "Café" takes two bytes in UTF-8.
        QCOMPARE(reply.header("content-length"), QByteArray::number(reply.body.size()));

        // Every change of the index shows in the next list.
        QCOMPARE(
            send("POST", testWire::pathText(RouteId::deleteFile) + idOf(QStringLiteral("b.txt")), Auth::valid)
                .status,
            200);
        // No refresh is asked for here, so deleting through the server has to update the index by
        // itself.
        const Reply afterDelete = send("GET", testWire::pathText(RouteId::files), Auth::valid);
        QVERIFY(!afterDelete.body.contains("b.txt"));
        QCOMPARE(afterDelete.body, expectedFileList());
        writeFile(shareDir + QStringLiteral("/new.txt"), "new");
        // A file written straight to the disk is picked up by the refresh, which has to finish
        // before the list is asked for.
        waitFor(index->refresh());
        const Reply afterAdd = send("GET", testWire::pathText(RouteId::files), Auth::valid);
        QVERIFY(afterAdd.body.contains("Share/new.txt"));
        QCOMPARE(afterAdd.body, expectedFileList());
    }

    void emptyIndexListsNothing() {
        waitFor(index->setFolders({}));
        QCOMPARE(send("GET", testWire::pathText(RouteId::files), Auth::valid).body,
                 QByteArray("{\"files\":[]}"));
        // The index no longer lists the file, so its id is worked out from the path. An id that
        // was valid before must stop working once its folder is no longer shared.
        QCOMPARE(send("GET",
                      testWire::pathText(RouteId::download) + SharedFile::idForPath(shareDir + "/b.txt"),
                      Auth::valid)
                     .status,
                 404);
    }

    // Pairing refuses a body over 64 KiB, but deleting takes no input from the body, so 102,400
    // bytes of it must not get in the way.
    void largeBodiesAreNotKeptAndOtherRoutesIgnoreThem() {
        const QByteArray big(100 * 1024, 'x');
        const Reply reply =
            send("POST", testWire::pathText(RouteId::deleteFile) + idOf(QStringLiteral("b.txt")), Auth::valid,
                 big);
        QCOMPARE(reply.status, 200);
        // One of the five files is gone, so the request was carried out and not merely answered.
        QCOMPARE(index->fileCount(), 4);
    }
};

QTEST_GUILESS_MAIN(HostServerRoutesTest)
#include "test_host_server_routes.moc"
