#include "fake_http_server.h"
#include "services/client_service.h"
#include "test_support.h"
#include "utils/errors.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {
// Runs the task and returns the text screens would show for its failure ("" on success).
template <typename T> QString failureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
        return QString();
    } catch (const AppError &e) {
        return (dynamic_cast<const PairException *>(&e) ? QStringLiteral("pair:")
                                                        : QStringLiteral("plain:")) +
               e.text();
    } catch (const NetworkError &e) {
        return QStringLiteral("network:%1").arg(e.code());
    }
}
const QByteArray fileJson =
    R"({"id":"0123456789abcdef","path":"P/a.bin","name":"a.bin","size":4,"modified":"2024-05-01T09:30:12.000Z"})";
} // namespace

class ClientServiceTest : public QObject {
    Q_OBJECT
    SharedFile file() { return *SharedFile::fromClientJson(QJsonDocument::fromJson(fileJson).object()); }

private slots:
    void pairSendsBodyAndReadsToken() {
        FakeHttpServer server;
        server.on("/pair", {200, R"({"token":"abc","name":"Host"})", {{"Content-Type", "application/json"}}});
        ClientService client;
        QCOMPARE(runTask(client.pair(server.baseUrl(), QStringLiteral("123456"), QStringLiteral("dev1"),
                                     QStringLiteral("My \"PC\""))),
                 QStringLiteral("abc"));
        const auto &req = server.requests.first();
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.body, QByteArray(R"({"pin":"123456","deviceId":"dev1","deviceName":"My \"PC\""})"));
        QVERIFY(req.headers.value("content-type").startsWith("application/json"));
        QVERIFY(!req.headers.contains("authorization"));
    }

    void statusMessages_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shown");
        QTest::newRow("pair 401") << QByteArray("/pair") << 401 << "pair:Incorrect PIN.";
        QTest::newRow("pair 502") << QByteArray("/pair") << 502 << "pair:Host is offline.";
        QTest::newRow("pair 429") << QByteArray("/pair") << 429 << "pair:Pairing failed (429).";
        QTest::newRow("list 401") << QByteArray("/files") << 401 << "pair:Pairing expired — re-pair.";
        QTest::newRow("list 502") << QByteArray("/files") << 502 << "plain:Exception: Host is offline.";
        QTest::newRow("list 500") << QByteArray("/files") << 500
                                  << "plain:Exception: Could not load files (500).";
        QTest::newRow("download 410")
            << QByteArray("/download/0123456789abcdef") << 410 << "plain:Exception: Download failed (410).";
        QTest::newRow("download 401")
            << QByteArray("/download/0123456789abcdef") << 401 << "plain:Exception: Download failed (401).";
        QTest::newRow("delete 401") << QByteArray("/delete/0123456789abcdef") << 401
                                    << "pair:Pairing expired — re-pair.";
        QTest::newRow("delete 403") << QByteArray("/delete/0123456789abcdef") << 403
                                    << "plain:Exception: Deletion was declined on the host device.";
        QTest::newRow("delete 404") << QByteArray("/delete/0123456789abcdef") << 404
                                    << "plain:Exception: Delete failed (404).";
        QTest::newRow("delete 502") << QByteArray("/delete/0123456789abcdef") << 502
                                    << "plain:Exception: Delete failed (502).";
    }
    void statusMessages() {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QString, shown);
        FakeHttpServer server;
        server.on(path, {status, R"({"error":"x"})", {{"Content-Type", "application/json"}}});
        ClientService client;
        QTemporaryDir dir;
        const QString dest = dir.filePath(QStringLiteral("a.bin"));
        QString result;
        if (path == "/pair")
            result = failureOf(client.pair(server.baseUrl(), QStringLiteral("1"), QString(), QString()));
        else if (path == "/files")
            result = failureOf(client.listFiles(server.baseUrl(), QStringLiteral("t"), 8s));
        else if (path.startsWith("/download"))
            result = failureOf(client.download(server.baseUrl(), QStringLiteral("t"), file(), dest));
        else
            result = failureOf(client.deleteOnHost(server.baseUrl(), QStringLiteral("t"), file().id));
        QCOMPARE(result, shown);
        QVERIFY(!QFile::exists(dest));
        if (path != "/pair")
            QCOMPARE(server.requests.first().headers.value("authorization"), QByteArray("Bearer t"));
    }

    void listFilesKeepsOrderAndRejectsBadJson() {
        FakeHttpServer server;
        server.on("/files",
                  {200,
                   "{\"files\":[" + fileJson + "," + QByteArray(fileJson).replace("a.bin", "b.bin") + "]}",
                   {{"Content-Type", "application/json; charset=utf-8"}}});
        ClientService client;
        const auto files = runTask(client.listFiles(server.baseUrl(), QStringLiteral("t"), 8s));
        QCOMPARE(files.size(), 2);
        QCOMPARE(files[1].name, QStringLiteral("b.bin"));
        QCOMPARE(files[0].absolutePath, QString());
        server.on("/files", {200, "{\"files\":[", {}});
        QVERIFY(failureOf(client.listFiles(server.baseUrl(), QStringLiteral("t"), 8s))
                    .startsWith("plain:Exception: FormatException"));
    }

    void progressAgainstListedSizeWithoutContentLength() {
        FakeHttpServer server;
        server.on("/download/0123456789abcdef", {200, "abcdefgh", {}, false});
        ClientService client;
        QTemporaryDir dir;
        QList<double> fractions;
        runTask(client.download(server.baseUrl(), QStringLiteral("t"), file(),
                                dir.filePath(QStringLiteral("x")), [&](double f) { fractions.append(f); }));
        QVERIFY(!fractions.isEmpty());
        QCOMPARE(fractions.last(), 2.0); // 8 bytes against a listed size of 4
        QFile out(dir.filePath(QStringLiteral("x")));
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), QByteArray("abcdefgh"));
    }

    void emptyFileNeverReportsProgress() {
        FakeHttpServer server;
        server.on("/download/0123456789abcdef", {200, "", {}});
        ClientService client;
        QTemporaryDir dir;
        SharedFile empty = file();
        empty.size = 0;
        int calls = 0;
        runTask(client.download(server.baseUrl(), QStringLiteral("t"), empty,
                                dir.filePath(QStringLiteral("e")), [&](double) { ++calls; }));
        QCOMPARE(calls, 0);
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("e"))));
    }

    void truncatedBodyLeavesNoFileUnderTheFinalName() {
        FakeHttpServer server;
        // Announces more bytes than it sends, then closes.
        server.on("/download/0123456789abcdef", {200, "abc", {{"Content-Length", "100"}}, false});
        ClientService client;
        QTemporaryDir dir;
        const QString dest = dir.filePath(QStringLiteral("t.bin"));
        QVERIFY(failureOf(client.download(server.baseUrl(), QStringLiteral("t"), file(), dest))
                    .startsWith("network:"));
        QVERIFY(!QFile::exists(dest));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }

    void networkFailuresPassThrough() {
        ClientService client;
        // Nothing listens on this port: the platform's refusal.
        QCOMPARE(failureOf(client.listFiles(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("t"), 8s)),
                 QStringLiteral("network:%1").arg(QNetworkReply::ConnectionRefusedError));
        FakeHttpServer server;
        server.on("/files", {200, "", {}, true, true});
        QCOMPARE(failureOf(client.listFiles(server.baseUrl(), QStringLiteral("t"), 300ms)),
                 QStringLiteral("network:%1").arg(QNetworkReply::TimeoutError));
    }
};

QTEST_GUILESS_MAIN(ClientServiceTest)
#include "test_client_service.moc"
