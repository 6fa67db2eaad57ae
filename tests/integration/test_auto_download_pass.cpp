// The automatic download pass on its own: a real host (a device's whole state, sharing a folder on
// loopback) and the pass with the real client, settings and addressing of a receiving device. What
// discovery sees is set by the test, so the "LAN" address is a loopback port.
#include "app_state.h"
#include "fake_dns_sd.h"
#include "fake_http_server.h"
#include "index/file_index.h"
#include "receiving/auto_download_pass.h"
#include "receiving/client_service.h"
#include "receiving/downloads_service.h"
#include "receiving/peer_addressing.h"
#include "test_shell.h"
#include "test_support.h"
#include "wire_paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using protocol::RouteId;

using namespace std::chrono_literals;

namespace {

// A device sharing its folder on loopback.
struct Host {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
    Host() {
        QDir().mkpath(dir.filePath("share"));
        AppState::Services services;
        services.shell = std::make_shared<TestShell>(dir.filePath("downloads"), dir.filePath("autostart"));
        services.discovery = std::make_unique<DiscoveryService>(std::make_unique<FakeDnsSd>());
        services.hostPort = 0;
        services.autoSyncInterval = 1h;
        state = std::make_unique<AppState>(makeTestSettings(dir.filePath("config")), std::move(services));
        runTask(state->init());
        runTask(state->addFolder({dir.filePath("share"), QStringLiteral("share"), {}}));
        runTask(state->startHosting());
    }
    QString share(const QString &name) const { return dir.filePath("share/" + name); }
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(state->hostPort()); }
    void write(const QString &name, const QByteArray &data, std::optional<QDateTime> modified = {}) {
        writeFile(share(name), data, modified);
        runTask(state->refreshIndex());
    }
};

// The receiving side: what a device's state hands the pass, with downloads saved as the device saves
// them (a free name in the folder, recorded with the file's signature).
struct Receiver {
    QTemporaryDir dir;
    std::unique_ptr<SettingsService> settings = makeTestSettings(dir.filePath("config"));
    ClientService client;
    QList<Peer> live; // what discovery sees
    QSet<QString> refused;
    QStringList asked; // names of the files the pass asked to save, in order
    PeerAddressing addressing{{[this] { return settings->relayUrl(); }, [this] { return live; }, {}}};
    AutoDownloadPass pass{{settings.get(), &client, &addressing, [this] { return settings->savedPeers(); },
                           [this](const QString &peerId) { return refused.contains(peerId); },
                           [this](QString baseUrl, QString token, SharedFile file, QString peerId) {
                               return save(baseUrl, token, file, peerId);
                           }}};
    Peer peer;

    Receiver() {
        QDir().mkpath(dir.filePath("downloads"));
        client.setProofTimeout(500ms);
        QObject::connect(&client, &ClientService::tokenRefused, &client,
                         [this](const QString &id) { refused << id; });
    }
    QCoro::Task<std::optional<SavedLocation>> save(QString baseUrl, QString token, SharedFile file,
                                                   QString peerId) {
        asked << file.name;
        const QString path = DownloadsService::claimUniquePath(dir.filePath("downloads"), file.name);
        try {
            co_await client.download(baseUrl, token, file, path);
        } catch (...) {
            QFile::remove(path);
            co_return std::nullopt;
        }
        co_await settings->recordDownload(peerId, file.id, path, path, AutoDownloadPass::fileSignature(file),
                                          std::nullopt);
        co_return SavedLocation{path, path, std::nullopt};
    }
    // Pairs with `host`, seen on the LAN at `lanPort` (the host's own port unless told otherwise), and
    // turns auto-download on for what changed after `since`.
    void pairWith(const Host &host, QDateTime since, std::optional<quint16> lanPort = {}) {
        peer = {host.state->deviceId(), QStringLiteral("Host"), QStringLiteral("127.0.0.1"),
                lanPort.value_or(quint16(host.state->hostPort())), true};
        live = {peer};
        const QString token = runTask(client.pair(host.base(), host.state->pin(), QStringLiteral("c0ffee00"),
                                                  QStringLiteral("Client")));
        runTask(settings->savePeer(peer));
        runTask(settings->setPeerToken(peer.id, token));
        runTask(settings->setAutoDownload(peer.id, true, since));
    }
    // Pairs with a stand-in host that holds `token` as the device `hostId`.
    void pairWith(FakeHttpServer &host, const QString &hostId) {
        const QString token = QStringLiteral("0123456789abcdef01234567");
        host.answerProofs(token, hostId);
        peer = {hostId, QStringLiteral("Host"), QStringLiteral("127.0.0.1"), host.port(), true};
        live = {peer};
        runTask(settings->savePeer(peer));
        runTask(settings->setPeerToken(peer.id, token));
        runTask(settings->setAutoDownload(peer.id, true, QDateTime::currentDateTime().addDays(-1)));
    }
    QStringList downloads() const { return QDir(dir.filePath("downloads")).entryList(QDir::Files); }
    QString downloaded(const QString &name) const { return dir.filePath("downloads/" + name); }
};

// A stand-in host listing `names` (each file holds "abcd"). A renaming host gives every file a new name
// and id on each listing, so all of them look new to every pass.
void serveListing(FakeHttpServer &host, const QStringList &names, bool renames) {
    auto listings = std::make_shared<int>(0);
    const QString modified = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    host.handle(testWire::path(RouteId::files), [&host, names, renames, listings,
                                                 modified](const FakeHttpServer::Request &) {
        const int round = renames ? (*listings)++ : 0;
        QByteArray files;
        for (qsizetype i = 0; i < names.size(); ++i) {
            const QString id = QStringLiteral("%1").arg(round * 1000 + i, 16, 16, QLatin1Char('0'));
            const QString name = renames ? QStringLiteral("%1-%2").arg(round).arg(names[i]) : names[i];
            host.on(testWire::path(RouteId::download) + id.toUtf8(), {200, "abcd", {}});
            QJsonObject entry{
                {"id", id}, {"path", "share/" + name}, {"name", name}, {"size", 4}, {"modified", modified}};
            files += (files.isEmpty() ? "" : ",") + QJsonDocument(entry).toJson(QJsonDocument::Compact);
        }
        return FakeHttpServer::Response{
            200, "{\"files\":[" + files + "]}", {{"Content-Type", "application/json"}}};
    });
}

} // namespace

class AutoDownloadPassTest : public QObject {
    Q_OBJECT

private slots:
    // New files are fetched, files changed before `since` are not, a file is fetched again only when
    // it changed, and one pass runs at a time.
    void fetchesWhatIsNewOnce() {
        Host host;
        Receiver receiver;
        const QDateTime since = QDateTime::currentDateTime().addDays(-1);
        host.write("new.txt", "new");
        host.write("old.txt", "old", since.addSecs(-60));
        host.write("recorded.txt", "recorded");
        receiver.pairWith(host, since);
        const QList<SharedFile> shared = host.state->fileIndex()->files();
        const auto recorded = *std::find_if(shared.cbegin(), shared.cend(), [](const SharedFile &f) {
            return f.name == QLatin1String("recorded.txt");
        });
        runTask(receiver.settings->recordDownload(receiver.peer.id, recorded.id, "x", std::nullopt,
                                                  AutoDownloadPass::fileSignature(recorded), std::nullopt));

        QSignalSpy passes(&receiver.pass, &AutoDownloadPass::finished);
        receiver.pass.run();
        QVERIFY(receiver.pass.running());
        receiver.pass.run(); // a tick during the pass does nothing
        QTRY_COMPARE_WITH_TIMEOUT(passes.count(), 1, 10000);
        QTest::qWait(100);
        QCOMPARE(passes.count(), 1);
        QCOMPARE(receiver.asked, QStringList{"new.txt"});
        QCOMPARE(receiver.downloads(), QStringList{"new.txt"});

        // Changed on the host: fetched again; unchanged files stay fetched once.
        host.write("new.txt", "newer and longer");
        runTask(receiver.pass.run());
        QCOMPARE(receiver.asked, (QStringList{"new.txt", "new.txt"}));
        QCOMPARE(QFile(receiver.downloaded("new (1).txt")).size(), qint64(16));
        runTask(receiver.pass.run());
        QCOMPARE(receiver.asked.size(), 2);
        QVERIFY(receiver.addressing.lanFailures().isEmpty());

        // Without a token, or with auto-download off, the peer is skipped.
        host.write("later.txt", "later");
        runTask(receiver.settings->setAutoDownload(receiver.peer.id, false, since));
        runTask(receiver.pass.run());
        runTask(receiver.settings->setAutoDownload(receiver.peer.id, true, since));
        runTask(receiver.settings->setPeerToken(receiver.peer.id, std::nullopt));
        runTask(receiver.pass.run());
        QCOMPARE(receiver.asked.size(), 2);
        QCOMPARE(passes.count(), 5);
    }

    // The row follows the pass file by file and is cleared at its end; the pass tells how many files it
    // brought and where the last one went, and says nothing when it brought none.
    void tellsItsProgress() {
        Host host;
        Receiver receiver;
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            host.write(name, name);
        receiver.pairWith(host, QDateTime::currentDateTime().addDays(-1));
        QStringList progress;
        connect(&receiver.pass, &AutoDownloadPass::progressChanged, this, [&] {
            const auto pass = receiver.pass.progress(receiver.peer.id);
            progress << (pass ? QStringLiteral("%1/%2").arg(pass->current).arg(pass->total)
                              : QStringLiteral("-"));
        });
        QSignalSpy fetched(&receiver.pass, &AutoDownloadPass::fetched);
        runTask(receiver.pass.run());
        QCOMPARE(progress, (QStringList{"1/3", "2/3", "3/3", "-"}));
        QCOMPARE(fetched.count(), 1);
        QCOMPARE(fetched.first().at(0).value<Peer>().id, receiver.peer.id);
        QCOMPARE(fetched.first().at(1).toInt(), 3);
        QCOMPARE(fetched.first().at(2).toString(), receiver.downloaded(receiver.asked.last()));
        QVERIFY(!receiver.pass.progress(receiver.peer.id));

        runTask(receiver.pass.run());
        QCOMPARE(fetched.count(), 1);
    }

    // A host that refused the token (a new PIN there) is asked at no further address, and not again
    // until the person pairs anew.
    void refusedTokenIsNotOfferedAgain() {
        Host host;
        Receiver receiver;
        FakeHttpServer relay;
        relay.forward(testWire::relayBase(host.state->deviceId().toUtf8()), host.base());
        receiver.settings->prefs()->setValue(QStringLiteral("relay_url"), relay.baseUrl());
        host.write("d.txt", "d");
        receiver.pairWith(host, QDateTime::currentDateTime().addDays(-1));
        runTask(receiver.pass.run());
        QCOMPARE(receiver.asked, QStringList{"d.txt"});
        runTask(host.state->regeneratePin());
        host.write("e.txt", "e");
        runTask(receiver.pass.run());
        QVERIFY(receiver.refused.contains(receiver.peer.id));
        QVERIFY(relay.requests.isEmpty());
        QCOMPARE(receiver.asked, QStringList{"d.txt"});

        // Even where the token would be taken again, the pass does not offer it.
        const QString token = runTask(receiver.client.pair(
            host.base(), host.state->pin(), QStringLiteral("c0ffee00"), QStringLiteral("Client")));
        runTask(receiver.settings->setPeerToken(receiver.peer.id, token));
        runTask(receiver.pass.run());
        QCOMPARE(receiver.asked, QStringList{"d.txt"});
        receiver.refused.clear();
        runTask(receiver.pass.run());
        QCOMPARE(receiver.asked, (QStringList{"d.txt", "e.txt"}));
    }

    // Something advertises the paired host's id, on the LAN or on the relay, but holds no token of it.
    // The pass never sends it the token and goes on to the next address; the real host, behind a
    // stand-in relay, passes its proof and serves the file.
    void onlyProvenHostGetsTheToken_data() {
        QTest::addColumn<QString>("lan");   // who answers at the advertised LAN address
        QTest::addColumn<QString>("relay"); // whom the relay passes the host's requests to
        QTest::addColumn<bool>("fetched");
        QTest::newRow("impostor on the LAN") << "impostor"
                                             << "host" << true;
        QTest::newRow("stalling impostor on the LAN") << "staller"
                                                      << "host" << true;
        QTest::newRow("impostor on the relay") << "none"
                                               << "impostor" << false;
        // Advertised after the host, so it is the newest LAN address; the host's own stays reachable.
        QTest::newRow("impostor beside the host on the LAN") << "beside"
                                                             << "none" << true;
    }
    void onlyProvenHostGetsTheToken() {
        QFETCH(QString, lan);
        QFETCH(QString, relay);
        QFETCH(bool, fetched);
        Host host;
        Receiver receiver;
        host.write("photo.jpg", "the real photo");
        FakeHttpServer impostor;
        impostor.on(testWire::path(RouteId::files),
                    {200, R"({"files":[]})", {{"Content-Type", "application/json"}}});
        if (lan == "staller")
            impostor.on(testWire::path(RouteId::proof), {200, "", {}, true, true});
        FakeHttpServer relayServer;
        relayServer.forward(testWire::relayBase(host.state->deviceId().toUtf8()),
                            relay == "host" ? host.base() : impostor.baseUrl());
        if (relay != "none")
            receiver.settings->prefs()->setValue(QStringLiteral("relay_url"), relayServer.baseUrl());
        receiver.pairWith(host, QDateTime::currentDateTime().addDays(-1), impostor.port());
        if (lan == "none")
            receiver.live.clear();
        if (lan == "beside") {
            Peer real = receiver.peer;
            real.port = quint16(host.state->hostPort());
            receiver.live.append(real);
        }

        runTask(receiver.pass.run());
        QVERIFY(impostor.authorizations().isEmpty());
        QVERIFY(!impostor.requests.isEmpty());
        QCOMPARE(QFile::exists(receiver.downloaded("photo.jpg")), fetched);
        if (fetched)
            QCOMPARE(fileDigest(receiver.downloaded("photo.jpg")), fileDigest(host.share("photo.jpg")));
        // The LAN address that failed its proof is tried last for a while; the relay never is.
        const QString impostorUrl = QStringLiteral("https://127.0.0.1:%1").arg(impostor.port());
        QCOMPARE(receiver.addressing.lanFailures().keys(),
                 lan == "none" ? QStringList() : QStringList{impostorUrl});
    }

    // One pass takes at most its budget from a host, in the order of the listing; what it left is taken
    // by the next pass, and a host that renames its files every pass gets no more than the budget each
    // time. A file beyond the whole byte budget still comes, alone in its pass.
    void passKeepsToItsBudget_data() {
        QTest::addColumn<bool>("renames");
        QTest::addColumn<int>("files");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QList<int>>("perPass");
        QTest::newRow("file budget, renaming host") << true << 2 << qint64(1 << 20) << QList<int>{2, 2, 2};
        QTest::newRow("byte budget, renaming host") << true << 100 << qint64(10) << QList<int>{2, 2, 2};
        QTest::newRow("left over for the next pass")
            << false << 2 << qint64(1 << 20) << QList<int>{2, 2, 1, 0};
        QTest::newRow("file beyond the byte budget")
            << false << 100 << qint64(3) << QList<int>{1, 1, 1, 1, 1, 0};
    }
    void passKeepsToItsBudget() {
        QFETCH(bool, renames);
        QFETCH(int, files);
        QFETCH(qint64, bytes);
        QFETCH(QList<int>, perPass);
        const QStringList names{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
        FakeHttpServer host;
        serveListing(host, names, renames);
        Receiver receiver;
        receiver.pairWith(host, QStringLiteral("5eed5eed"));
        receiver.pass.setBudget({files, bytes});
        QList<int> fetched;
        for (qsizetype i = 0; i < perPass.size(); ++i) {
            const qsizetype before = receiver.asked.size();
            runTask(receiver.pass.run());
            fetched << int(receiver.asked.size() - before);
        }
        QCOMPARE(fetched, perPass);
        QCOMPARE(receiver.downloads().size(), receiver.asked.size());
        if (!renames)
            QCOMPARE(receiver.asked, names);
    }

    // Names that pose as something else or hold line breaks are saved under safe ones.
    void hostileNamesAreSavedSafely() {
        FakeHttpServer host;
        serveListing(host, {QString::fromUtf16(u"\u202Egnp.exe"), QStringLiteral("two\nlines.txt")}, false);
        Receiver receiver;
        receiver.pairWith(host, QStringLiteral("5eed5eed"));
        runTask(receiver.pass.run());
        QCOMPARE(receiver.downloads(), (QStringList{"_gnp.exe", "two_lines.txt"}));
    }

    // A paired host that lists one id many times, ids that are paths, or more entries than a list may
    // hold: the pass fetches each listed file once, sends nothing to another route, and starts nothing
    // from a list it refused.
    void hostileListStartsNoFlood_data() {
        QTest::addColumn<QByteArrayList>("entries");
        QTest::addColumn<QStringList>("asked");
        const QByteArray entry =
            R"({"id":"0123456789abcdef","path":"P/a.bin","name":"a.bin","size":4,"modified":"2024-05-01T09:30:12.000Z"})";
        QTest::newRow("one id, many entries") << QByteArrayList(5, entry) << QStringList{"a.bin"};
        // A hostile id, deliberately not a route of the table.
        QTest::newRow("a path for an id") << QByteArrayList{QByteArray(entry)
                                                                .replace("0123456789abcdef", "../../../proof")
                                                                .replace("a.bin", "x.bin"),
                                                            entry}
                                          << QStringList{"a.bin"};
        QTest::newRow("more entries than a list holds") << QByteArrayList(200001, "{}") << QStringList();
    }
    void hostileListStartsNoFlood() {
        QFETCH(QByteArrayList, entries);
        QFETCH(QStringList, asked);
        Receiver receiver;
        FakeHttpServer host;
        const QString hostId = QStringLiteral("a0000001");
        host.answerProofs(QStringLiteral("t"), hostId);
        host.on(testWire::path(RouteId::files),
                {200, "{\"files\":[" + entries.join(',') + "]}", {{"Content-Type", "application/json"}}});
        host.on(testWire::path(RouteId::download, "0123456789abcdef"), {200, "abcd", {}});
        receiver.peer = {hostId, QStringLiteral("Host"), QStringLiteral("127.0.0.1"), host.port(), true};
        receiver.live = {receiver.peer};
        runTask(receiver.settings->savePeer(receiver.peer));
        runTask(receiver.settings->setPeerToken(hostId, QStringLiteral("t")));
        runTask(receiver.settings->setAutoDownload(hostId, true, QDateTime::fromSecsSinceEpoch(0)));
        runTask(receiver.pass.run());
        QCOMPARE(receiver.asked, asked);
        for (const auto &request : std::as_const(host.requests))
            QVERIFY2(!request.path.contains(".."), request.path.constData());
    }

    void unreachableLanAddressIsRecorded() {
        Host host;
        Receiver receiver;
        host.write("a.txt", "a");
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 deadPort = closed.serverPort();
        closed.close();
        receiver.pairWith(host, QDateTime::currentDateTime().addDays(-1), deadPort);
        runTask(receiver.pass.run());
        QVERIFY(receiver.addressing.lanFailures().contains(receiver.peer.baseUrl()));
        QVERIFY(receiver.asked.isEmpty());
    }
};

QTEST_GUILESS_MAIN(AutoDownloadPassTest)
#include "test_auto_download_pass.moc"
