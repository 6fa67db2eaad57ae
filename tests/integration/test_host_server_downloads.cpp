/*
 * Fetches shared files through the download and thumbnail routes and compares what arrives with
 * what lies in the share folder. A test takes a file's id from the index, sends the request with
 * the fixture's token, then checks the reply and often the share records kept in the settings.
 * Tests that add or rewrite a file and then look it up by name wait for an index refresh first,
 * since ids come from the index. Tests that remove or replace a file take its id beforehand and
 * ask for no refresh, so that the host meets an entry that no longer matches the disk.
 */
#include "host_server_fixture.h"
#include "wire_paths.h"

using protocol::RouteId;

// Downloads and thumbnails: what is sent, with which headers, what is recorded, what is refused.
class HostServerDownloadsTest : public HostServerFixture {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void downloadSendsTheFileAndRecordsTheShare() {
        const QString id = idOf(QStringLiteral("Café menu.pdf"));
        // Compression is offered on purpose: the file must still go out as it is, so that
        // Content-Length is the 13 bytes on disk and no Content-Encoding appears.
        const Reply reply = send("GET", testWire::pathText(RouteId::download) + id, Auth::valid, {},
                                 {{"Accept-Encoding", "gzip, deflate"}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("%PDF-1.4 menu"));
        QCOMPARE(reply.header("content-length"), QByteArray("13"));
        QCOMPARE(reply.header("content-type"), QByteArray("application/pdf"));
        // The name is percent-encoded from its UTF-8 bytes: é becomes %C3%A9 and the space %20,
        // which keeps the header plain ASCII.
        QCOMPARE(reply.header("content-disposition"),
                 QByteArray("attachment; filename=\"Caf%C3%A9%20menu.pdf\""));
        QCOMPARE(reply.header("accept-ranges"), QByteArray("bytes"));
        QVERIFY(reply.header("etag").startsWith('"'));
        QVERIFY(!reply.has("content-encoding"));
        QVERIFY(!reply.has("content-range"));
        checkCrossOriginHeaders(reply);

        const QList<ShareRecord> records = settings->shareRecords();
        QCOMPARE(records.size(), 1);
        const SharedFile file = *index->fileById(id);
        QCOMPARE(records[0].deviceId, QStringLiteral("d00dfeed"));
        QCOMPARE(records[0].deviceName, QStringLiteral("Phone"));
        QCOMPARE(records[0].fileId, id);
        QCOMPARE(records[0].path, QStringLiteral("Share/Café menu.pdf"));
        QCOMPARE(records[0].size, 13);
        QCOMPARE(records[0].modified.toMillis(), file.modified.toMillis());
        // A minute of slack either way, so that a slow machine does not fail the check.
        QVERIFY(qAbs(records[0].time.toMillis() - QDateTime::currentMSecsSinceEpoch()) < 60000);
    }

    // "%PDF-1.4 menu", 13 bytes, asked for in part. A range the host does not speak (several, other
    // units, malformed) is ignored and the whole file sent.
    void rangedDownload_data() {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentRange");
        // The 13 bytes have offsets 0 to 12. An open range from 9 runs to the last of them, 13 - 9
        // = 4 bytes: "menu".
        QTest::newRow("from an offset")
            << QByteArray("bytes=9-") << 206 << QByteArray("menu") << QByteArray("bytes 9-12/13");
        QTest::newRow("closed span") << QByteArray("bytes=2-4") << 206 << QByteArray("DF-")
                                     << QByteArray("bytes 2-4/13");
        // An end past the file is cut to the last offset, so 12-99 becomes 12-12, the single byte
        // "u".
        QTest::newRow("end past the size")
            << QByteArray("bytes=12-99") << 206 << QByteArray("u") << QByteArray("bytes 12-12/13");
        // Without a start the number counts from the end: the last 2 bytes begin at 13 - 2 = 11.
        QTest::newRow("suffix") << QByteArray("bytes=-2") << 206 << QByteArray("nu")
                                << QByteArray("bytes 11-12/13");
        QTest::newRow("from zero") << QByteArray("bytes=0-") << 206 << QByteArray("%PDF-1.4 menu")
                                   << QByteArray("bytes 0-12/13");
        // Offset 13 is one past the last byte, so there is nothing to send. The answer is 416, and
        // Content-Range then gives only the size, with a star where the span would be.
        QTest::newRow("start at the end")
            << QByteArray("bytes=13-") << 416 << QByteArray() << QByteArray("bytes */13");
        QTest::newRow("start past the end")
            << QByteArray("bytes=500-") << 416 << QByteArray() << QByteArray("bytes */13");
        QTest::newRow("several ranges")
            << QByteArray("bytes=0-1,4-5") << 200 << QByteArray("%PDF-1.4 menu") << QByteArray();
        QTest::newRow("other unit") << QByteArray("items=0-1") << 200 << QByteArray("%PDF-1.4 menu")
                                    << QByteArray();
        // An end before the start makes the header invalid rather than unsatisfiable, hence 200
        // with the whole file and not 416.
        QTest::newRow("reversed") << QByteArray("bytes=5-2") << 200 << QByteArray("%PDF-1.4 menu")
                                  << QByteArray();
        // Number parsers commonly accept a leading plus, but the range syntax allows digits only,
        // so this one has to be ignored as malformed.
        QTest::newRow("signed") << QByteArray("bytes=+5-") << 200 << QByteArray("%PDF-1.4 menu")
                                << QByteArray();
    }

    void rangedDownload() {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentRange);
        const QString id = idOf(QStringLiteral("Café menu.pdf"));
        const Reply reply =
            send("GET", testWire::pathText(RouteId::download) + id, Auth::valid, {}, {{"Range", range}});
        QCOMPARE(reply.status, status);
        // The body of a 416 is left open; the empty value in those rows is not an expectation.
        if (status != 416)
            QCOMPARE(reply.body, body);
        // Rows answered with 200 expect an empty value here: a whole file must not be labelled as
        // a part.
        QCOMPARE(reply.header("content-range"), contentRange);
        QCOMPARE(reply.header("accept-ranges"), QByteArray("bytes"));
        // On a partial answer the length counts the part alone, 3 for bytes 2-4, and not the 13 of
        // the file.
        if (status == 206)
            QCOMPARE(reply.header("content-length"), QByteArray::number(body.size()));
        checkCrossOriginHeaders(reply);
        // The server keeps answering on the same connections.
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }

    // The tag follows the file: a client resuming with the tag of what it holds gets the rest, and after
    // the file changed (same size, or another) it gets the whole new file, never the tail of it.
    void ifRangeSendsTheWholeFileOnceItChanged() {
        const QString path = shareDir + QStringLiteral("/b.txt");
        const QString id = idOf(QStringLiteral("b.txt"));
        const Reply first = send("GET", testWire::pathText(RouteId::download) + id, Auth::valid);
        QCOMPARE(first.status, 200);
        const QByteArray tag = first.header("etag");
        QVERIFY(!tag.isEmpty());
        // Asking twice without touching the file must give the same tag, or a client could never
        // resume with it.
        QCOMPARE(send("GET", testWire::pathText(RouteId::download) + id, Auth::valid).header("etag"), tag);

        const Reply resumed = send("GET", testWire::pathText(RouteId::download) + id, Auth::valid, {},
                                   {{"Range", "bytes=1-"}, {"If-Range", tag}});
        QCOMPARE(resumed.status, 206);
        QCOMPARE(resumed.body, first.body.mid(1));

        // If-Range demands a strong comparison, so even the current tag does not match once it is
        // marked weak with W/, and the range is dropped.
        const Reply weak = send("GET", testWire::pathText(RouteId::download) + id, Auth::valid, {},
                                {{"Range", "bytes=1-"}, {"If-Range", "W/" + tag}});
        QCOMPARE(weak.status, 200);
        QCOMPARE(weak.body, first.body);

        // The same length, written later: only the time tells.
        QByteArray changed = first.body;
        // Picks a first byte that differs from the old one whatever the file holds, and leaves the
        // length alone.
        changed[0] = changed[0] == 'x' ? 'y' : 'x';
        // Five seconds ahead keeps the new time apart from the old one even where the file system
        // stores times coarsely.
        writeFile(path, changed, QDateTime::currentDateTime().addSecs(5));
        const Reply after = send("GET", testWire::pathText(RouteId::download) + id, Auth::valid, {},
                                 {{"Range", "bytes=1-"}, {"If-Range", tag}});
        QCOMPARE(after.status, 200);
        QCOMPARE(after.body, changed);
        QVERIFY(after.header("etag") != tag);
        QVERIFY(!after.has("content-range"));

        // HEAD answers as before, whole and without a body, but names the tag.
        const Reply head = send("HEAD", testWire::pathText(RouteId::download) + id, Auth::valid, {},
                                {{"Range", "bytes=1-"}});
        // Range has a meaning for GET only, so a HEAD that carries one gets 200 and not 206.
        QCOMPARE(head.status, 200);
        QCOMPARE(head.header("etag"), after.header("etag"));
        QVERIFY(!head.has("content-range"));
    }

    void downloadMediaTypes_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("text") << "notes.txt" << QByteArray("text/plain");
        QTest::newRow("no extension") << "README" << QByteArray("application/octet-stream");
        QTest::newRow("unknown extension") << "data.zzqx" << QByteArray("application/octet-stream");
        QTest::newRow("upper-case picture") << "IMG.JPG" << QByteArray("image/jpeg");
    }

    void downloadMediaTypes() {
        QFETCH(QString, name);
        QFETCH(QByteArray, type);
        // Each row has the same one-byte content, so the type can only come from the name. The
        // IMG.JPG row overwrites the fixture's picture, which shows that "x" is still sent as
        // image/jpeg.
        writeFile(shareDir + "/" + name, "x");
        waitFor(index->refresh());
        const Reply reply = send("GET", testWire::pathText(RouteId::download) + idOf(name), Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("content-type"), type);
    }

    void deviceWithoutNameIsRecordedAsUnknown() {
        // Pairs with nothing but the PIN, so the host learns neither an id nor a name for this
        // device.
        const Reply paired = send("POST", testWire::pathText(RouteId::pair), Auth::none,
                                  R"({"pin":")" + settings->pin().toUtf8() + R"("})");
        QCOMPARE(paired.status, 200);
        // Later requests with Auth::valid carry this member, so replacing it makes the download
        // below come from the nameless device.
        token = QJsonDocument::fromJson(paired.body).object().value("token").toString();
        QCOMPARE(send("GET", testWire::pathText(RouteId::download) + idOf("b.txt"), Auth::valid).status, 200);
        const QList<ShareRecord> records = settings->shareRecords();
        QCOMPARE(records.size(), 1);
        // The id stays empty and only the name gets a substitute, so a reader of the history must
        // cope with an empty deviceId.
        QCOMPARE(records[0].deviceId, QString());
        QCOMPARE(records[0].deviceName, QStringLiteral("Unknown device"));
    }

    void headOfDownloadSendsHeadersOnlyAndRecords() {
        const QString id = idOf(QStringLiteral("Café menu.pdf"));
        const Reply reply = send("HEAD", testWire::pathText(RouteId::download) + id, Auth::valid);
        QCOMPARE(reply.status, 200);
        // The length given is 0 and not the file's 13, so a client cannot learn the size from a
        // HEAD.
        QCOMPARE(reply.header("content-length"), QByteArray("0"));
        QCOMPARE(reply.header("content-disposition"),
                 QByteArray("attachment; filename=\"Caf%C3%A9%20menu.pdf\""));
        QVERIFY(reply.body.isEmpty());
        checkCrossOriginHeaders(reply);
        QCOMPARE(settings->shareRecords().size(), 1);

        // On the wire: the headers and not one byte more; the connection stays usable.
        const QByteArray raw =
            rawExchange(testWire::requestLine("HEAD", testWire::path(RouteId::download) + id.toUtf8()) +
                        "Host: x\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n" +
                        testWire::requestLine("GET", testWire::path(RouteId::ping)) +
                        "Host: x\r\nConnection: close\r\n\r\n");
        QVERIFY2(raw.startsWith("HTTP/1.1 200"), raw.constData());
        QVERIFY(raw.contains("\r\nContent-Length: 0\r\n"));
        // The second answer has to start right behind the blank line that ends the first; the 4
        // skips that "\r\n\r\n". A single stray body byte would push the status line away and fail
        // this.
        QVERIFY(raw.mid(raw.indexOf("\r\n\r\n") + 4).startsWith("HTTP/1.1 200"));
        // The same file for the same device again within a minute refreshes its record.
        QCOMPARE(settings->shareRecords().size(), 1);

        QCOMPARE(send("HEAD", testWire::pathText(RouteId::ping)).header("content-length"), QByteArray("0"));
    }

    void downloadOfAVanishedFileIsGoneButRecorded() {
        const QString id = idOf(QStringLiteral("notes.txt"));
        QVERIFY(QFile::remove(shareDir + QStringLiteral("/docs/notes.txt")));
        const Reply reply = send("GET", testWire::pathText(RouteId::download) + id, Auth::valid);
        // The index still knows the id, so this is 410 and not the 404 an unknown id gets. The
        // attempt is recorded although no content was sent.
        QCOMPARE(reply.status, 410);
        QCOMPARE(reply.body, QByteArray(R"({"error":"gone"})"));
        checkCrossOriginHeaders(reply);
        QCOMPARE(settings->shareRecords().size(), 1);
        QCOMPARE(settings->shareRecords()[0].fileId, id);
        QVERIFY(index->fileById(id));

        // Fetched once while the picture exists, so that the 410 below is due to its removal and
        // not to a thumbnail that never worked.
        const Reply thumb =
            send("GET", testWire::pathText(RouteId::thumbnail) + idOf("IMG.JPG"), Auth::valid);
        QCOMPARE(thumb.status, 200);
        QVERIFY(QFile::remove(shareDir + QStringLiteral("/IMG.JPG")));
        QCOMPARE(send("GET", testWire::pathText(RouteId::thumbnail) + idOf("IMG.JPG"), Auth::valid).status,
                 410);
    }

    void fileReplacedByOtherThingsIsNotServed_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::newRow("directory") << "directory" << 410;
#ifndef _WIN32
        // Opening a pipe for reading normally waits for a writer, and none ever comes here. A host
        // that simply opened the path would hang, which the ping at the end would also reveal.
        QTest::newRow("named pipe") << "pipe" << 410; // Windows has no pipes among its files
#endif
        // The link names its own path as its target, so following it never arrives at a file.
        QTest::newRow("link loop") << "loop" << 410;
    }

    void fileReplacedByOtherThingsIsNotServed() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        const QString path = shareDir + QStringLiteral("/b.txt");
        const QString id = idOf(QStringLiteral("b.txt"));
        QVERIFY(QFile::remove(path));
        // On Windows the pipe branch is cut out and the chain goes straight from the directory to
        // the link; the else must stay outside the conditional block for that to compile.
        if (kind == "directory")
            QVERIFY(QDir().mkdir(path));
#ifndef _WIN32
        else if (kind == "pipe")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
        else
            QVERIFY(QFile::link(path, path));
        const Reply reply = send("GET", testWire::pathText(RouteId::download) + id, Auth::valid);
        QCOMPARE(reply.status, status);
        checkCrossOriginHeaders(reply);
        // The server keeps answering.
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }

    void thumbnailSendsThePictureUnchanged() {
        const Reply reply = send(
            "GET", testWire::pathText(RouteId::thumbnail) + idOf(QStringLiteral("IMG.JPG")), Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, picture);
        QCOMPARE(reply.header("content-type"), QByteArray("image/jpeg"));
        QCOMPARE(reply.header("cache-control"), QByteArray("no-store"));
        QCOMPARE(reply.header("content-length"), QByteArray::number(picture.size()));
        QVERIFY(!reply.has("content-disposition"));
        // Unlike a download, showing a thumbnail does not count as sharing the file, so the
        // history stays empty.
        QVERIFY(settings->shareRecords().isEmpty());
    }

    void multiMebibyteDownloadIsByteExact() {
        // The extra 123 bytes give 25165947 in all, off any round block size, so a short last
        // piece has to be sent too. Random content reveals pieces that are repeated or out of
        // order.
        const QByteArray content = randomBytes(24 * 1024 * 1024 + 123);
        writeFile(shareDir + QStringLiteral("/big.bin"), content);
        waitFor(index->refresh());
        const Reply reply =
            send("GET", testWire::pathText(RouteId::download) + idOf(QStringLiteral("big.bin")), Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("content-length"), QByteArray::number(content.size()));
        // Sizes are compared first because the check of the contents below can only say that they
        // differ.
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
        // The 6 managers with 6 requests each make 36 transfers, which must fit under the cap or
        // some would be refused.
        limits.connectionsPerAddress = 64;
        restartWith(limits);
        // Built after the restart, so that it names the port of the server now running.
        const QUrl url(base() + testWire::pathText(RouteId::download) + idOf(QStringLiteral("many.bin")));

        // Several managers, so that the transfers really run side by side.
        std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
        QList<QNetworkReply *> replies;
        for (int m = 0; m < 6; ++m) {
            managers.push_back(std::make_unique<QNetworkAccessManager>());
            trustHost(*managers.back());
            // A manager opens at most six connections to one host and queues the rest, so six
            // requests are as many as it runs in parallel.
            for (int i = 0; i < 6; ++i) {
                QNetworkRequest request(url);
                request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
                // A reply belongs to its manager, so the managers have to outlive each use of this
                // list.
                replies.append(managers.back()->get(request));
            }
        }
        // Waits with the event loop running, which both the clients and the host's main-loop work
        // need in order to advance.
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
        QCOMPARE(send("GET", testWire::pathText(RouteId::ping)).status, 200);
    }
};

QTEST_GUILESS_MAIN(HostServerDownloadsTest)
#include "test_host_server_downloads.moc"
