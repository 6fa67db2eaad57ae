// Two application states in one process: a host sharing a folder and a client reaching it through the
// real host server and the real client. The process moves into a network namespace of its own, where a
// veth interface gives the host a LAN address, so discovered peers are reached on the LAN without
// touching the machine's network.
#include "app_state.h"
#include "fake_dns_sd.h"
#include "platform/connectivity_monitor.h"
#include "platform/linux/linux_desktop_shell.h"
#include "services/discovery_service.h"
#include "services/file_index.h"
#include "services/host_server.h"
#include "test_support.h"
#include "utils/errors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString lanAddress = QStringLiteral("10.213.77.1");

class FakeConnectivity : public ConnectivityMonitor {
public:
    void fire() { emit changed(); }
};

class TestShell : public LinuxDesktopShell {
public:
    TestShell(QString downloads, QString autostart)
        : LinuxDesktopShell(std::move(autostart)), dir(std::move(downloads)) {}
    std::optional<QString> downloadsFolder() const override { return dir; }
    QString documentsFolder() const override { return dir; }
    QString dir;
};

void writeFile(const QString &path, const QByteArray &data, std::optional<QDateTime> modified = {}) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();
    if (modified)
        QVERIFY(f.open(QIODevice::ReadWrite) && f.setFileTime(*modified, QFileDevice::FileModificationTime));
}

QByteArray md5(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Md5);
    h.addData(&f);
    return h.result();
}

struct Device {
    QTemporaryDir dir;
    FakeDnsSd *dns = nullptr;
    FakeConnectivity *connectivity = nullptr;
    std::unique_ptr<AppState> state;
    QDateTime clockNow = QDateTime::currentDateTime();

    explicit Device(bool start = true) {
        QDir().mkpath(dir.filePath("share"));
        QDir().mkpath(dir.filePath("downloads"));
        if (start)
            open();
    }
    void open() {
        auto dnsSd = std::make_unique<FakeDnsSd>();
        dns = dnsSd.get();
        auto monitor = std::make_unique<FakeConnectivity>();
        connectivity = monitor.get();
        AppState::Services services;
        services.shell = std::make_shared<TestShell>(dir.filePath("downloads"), dir.filePath("autostart"));
        services.discovery = std::make_unique<DiscoveryService>(std::move(dnsSd));
        services.connectivity = std::move(monitor);
        services.hostPort = 0;
        services.autoSyncInterval = 1h; // passes are started by the tests
        services.networkDebounce = 300ms;
        services.clock = [this] { return clockNow; };
        state = std::make_unique<AppState>(makeTestSettings(dir.filePath("config")), std::move(services));
        runTask(state->init());
    }
    QString share(const QString &name) const { return dir.filePath("share/" + name); }
    QString downloads(const QString &name) const { return dir.filePath("downloads/" + name); }
};

} // namespace

class AppStateTest : public QObject {
    Q_OBJECT
    bool privateNetwork = false;

    // A host sharing its folder and a client that sees it on the LAN, paired.
    struct Pair {
        Device host, client;
        Peer peer;
        QString token;
    };
    std::unique_ptr<Pair> pairedDevices() {
        auto p = std::make_unique<Pair>();
        runTask(p->host.state->addFolder({p->host.dir.filePath("share"), QStringLiteral("share"), {}}));
        runTask(p->host.state->startHosting());
        p->client.dns->announce(p->host.state->deviceId(), QStringLiteral("Host"), lanAddress,
                                p->host.state->hostPort());
        p->peer = p->client.state->discovery()->peers().value(0);
        p->token = runTask(p->client.state->client()->pair(
            p->peer.baseUrl(), p->host.state->pin(), p->client.state->deviceId(), QStringLiteral("Client")));
        runTask(p->client.state->savePeerPaired(p->peer, p->token));
        return p;
    }

private slots:
    void initTestCase() { privateNetwork = enterPrivateNetwork(lanAddress); }

    void hostAndClientOverLoopback() {
        Device host;
        writeFile(host.share("big.bin"), QByteArray(5 * 1024 * 1024 + 17, 'x'));
        writeFile(host.share("gone.txt"), "soon gone");
        runTask(host.state->addFolder({host.dir.filePath("share"), QStringLiteral("share"), {}}));
        runTask(host.state->startHosting());
        QVERIFY(host.state->isHosting());
        QVERIFY(host.state->hostPort() > 0);
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(host.state->hostPort());

        ClientService client;
        try {
            runTask(client.pair(base,
                                QStringLiteral("000000") == host.state->pin() ? QStringLiteral("111111")
                                                                              : QStringLiteral("000000"),
                                QStringLiteral("c0ffee00"), QStringLiteral("Client")));
            QFAIL("a wrong PIN paired");
        } catch (const PairException &e) {
            QCOMPARE(e.text(), QStringLiteral("Incorrect PIN."));
        }
        const QString token =
            runTask(client.pair(base, QStringLiteral(" ") + host.state->pin() + QStringLiteral("\n"),
                                QStringLiteral("c0ffee00"), QStringLiteral("Client")));
        const auto files = runTask(client.listFiles(base, token, 8s));
        QCOMPARE(files.size(), 2);
        QCOMPARE(files[0].path, QStringLiteral("share/big.bin"));

        QTemporaryDir out;
        QList<double> progress;
        runTask(client.download(base, token, files[0], out.filePath("big.bin"),
                                [&](double f) { progress << f; }));
        QCOMPARE(md5(out.filePath("big.bin")), md5(host.share("big.bin")));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), 1.0);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(host.state->shareHistory().last().deviceName, QStringLiteral("Client"));

        // The watcher drops a deleted file from the index; a download then fails and leaves nothing.
        QFile::remove(host.share("gone.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!host.state->fileIndex()->fileById(files[1].id), 5000);
        try {
            runTask(client.download(base, token, files[1], out.filePath("gone.txt")));
            QFAIL("a vanished file downloaded");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("Exception: Download failed (404)."));
        }
        QVERIFY(!QFile::exists(out.filePath("gone.txt")));

        runTask(client.deleteOnHost(base, token, files[0].id));
        QVERIFY(!QFile::exists(host.share("big.bin")));
        QVERIFY(!host.state->fileIndex()->fileById(files[0].id));

        try {
            runTask(client.listFiles(base, QStringLiteral("0123456789abcdef01234567"), 8s));
            QFAIL("a foreign token listed files");
        } catch (const PairException &e) {
            QCOMPARE(e.text(), QStringLiteral("Pairing expired — re-pair."));
        }

        runTask(host.state->stopHosting());
        QVERIFY(!host.state->isHosting());
        try {
            runTask(client.listFiles(base, token, 8s));
            QFAIL("a stopped host answered");
        } catch (const NetworkError &e) {
            QCOMPARE(e.code(), int(QNetworkReply::ConnectionRefusedError));
        }
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        try {
            runTask(client.listFiles(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()), token,
                                     300ms));
            QFAIL("a silent host answered");
        } catch (const NetworkError &e) {
            QCOMPARE(e.code(), int(QNetworkReply::TimeoutError));
        }
    }

    void resolveBaseUrls_data() {
        QTest::addColumn<QString>("relayUrl");
        QTest::addColumn<bool>("discovered");
        QTest::addColumn<int>("failedSecondsAgo"); // -1: no failure
        QTest::addColumn<QStringList>("expected");
        const QString lan = QStringLiteral("http://10.1.2.3:8723");
        const QString relay = QStringLiteral("https://relay.test/h/1a2b3c4d");
        QTest::newRow("LAN then relay") << "https://relay.test" << true << -1 << QStringList{lan, relay};
        QTest::newRow("failed 119 s ago") << "https://relay.test" << true << 119 << QStringList{relay, lan};
        QTest::newRow("failed 120 s ago") << "https://relay.test" << true << 120 << QStringList{relay, lan};
        QTest::newRow("failed 121 s ago") << "https://relay.test" << true << 121 << QStringList{lan, relay};
        QTest::newRow("not discovered") << "https://relay.test" << false << -1 << QStringList{relay};
        QTest::newRow("spaces and slash") << "  https://relay.test/ " << false << -1 << QStringList{relay};
        QTest::newRow("double slash keeps one")
            << "https://relay.test//" << false << -1
            << QStringList{QStringLiteral("https://relay.test//h/1a2b3c4d")};
        QTest::newRow("no relay, discovered") << "" << true << -1 << QStringList{lan};
        QTest::newRow("no relay, failed") << "" << true << 10 << QStringList{lan};
        QTest::newRow("no relay, not discovered") << "" << false << -1 << QStringList{};
    }
    void resolveBaseUrls() {
        QFETCH(QString, relayUrl);
        QFETCH(bool, discovered);
        QFETCH(int, failedSecondsAgo);
        QFETCH(QStringList, expected);
        Device device;
        device.state->settings()->prefs()->setValue(QStringLiteral("relay_url"), relayUrl);
        // The saved record is stale: discovery knows the peer at another address now.
        const Peer saved{QStringLiteral("1a2b3c4d"), QStringLiteral("Old"), QStringLiteral("10.9.9.9"), 1,
                         false};
        if (discovered)
            device.dns->announce(saved.id, QStringLiteral("Desk"), QStringLiteral("10.1.2.3"), 8723);
        if (failedSecondsAgo >= 0)
            device.state->lanFailures.insert(QStringLiteral("http://10.1.2.3:8723"),
                                             device.clockNow.addSecs(-failedSecondsAgo));
        const QStringList urls = device.state->resolveBaseUrls(saved);
        QCOMPARE(urls, expected);
        if (failedSecondsAgo > 120)
            QVERIFY(device.state->lanFailures.isEmpty());
        QCOMPARE(device.state->resolveBaseUrl(saved),
                 expected.isEmpty() ? std::nullopt : std::optional(expected.first()));
    }

    void networkChangeClearsFailuresOnceAfterABurst() {
        Device device;
        device.state->lanFailures.insert(QStringLiteral("http://10.1.2.3:8723"), device.clockNow);
        QSignalSpy changed(device.state.get(), &AppState::changed);
        const int browsesBefore = int(device.dns->calls.count(QStringLiteral("browse")));
        device.connectivity->fire();
        device.connectivity->fire();
        device.connectivity->fire();
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
        QTest::qWait(500);
        QCOMPARE(changed.count(), 1);
        QVERIFY(device.state->lanFailures.isEmpty());
        QCOMPARE(int(device.dns->calls.count(QStringLiteral("browse"))), browsesBefore + 1);
    }

    void hostingLifecycle() {
        Device device(false);
        {
            auto settings = makeTestSettings(device.dir.filePath("config"));
            runTask(settings->setAutoStartHost(true));
            runTask(settings->setDeviceName(QStringLiteral("Studio")));
            runTask(settings->flush());
        }
        device.open();
        // Sharing started and was advertised before init finished; browsing came after.
        QVERIFY(device.state->isHosting());
        QCOMPARE(device.dns->calls.value(0), QStringLiteral("register Studio"));
        QCOMPARE(device.dns->calls.value(1), QStringLiteral("browse"));
        runTask(device.state->setDeviceName(QStringLiteral("Den")));
        QCOMPARE(device.dns->registered.size(), size_t(1));
        QCOMPARE(device.dns->registered.begin()->second.name, QStringLiteral("Den"));
        runTask(device.state->setAutoStart(false));
        QVERIFY(device.state->isHosting());
        runTask(device.state->stopHosting());
        QVERIFY(device.dns->registered.empty());
        runTask(device.state->setDeviceName(QStringLiteral("Quiet")));
        QVERIFY(device.dns->registered.empty());
        QCOMPARE(device.state->deviceName(), QStringLiteral("Quiet"));
    }

    void autoDownloadPass() {
        if (!privateNetwork)
            QSKIP("Needs root to give the test a private network with a LAN address");
        auto p = pairedDevices();
        const QDateTime since = QDateTime::currentDateTime().addDays(-1);
        writeFile(p->host.share("new.txt"), "new");
        writeFile(p->host.share("old.txt"), "old", since.addSecs(-60));
        writeFile(p->host.share("recorded.txt"), "recorded");
        runTask(p->host.state->refreshIndex());
        const QList<SharedFile> shared = p->host.state->fileIndex()->files();
        const auto recorded = *std::find_if(shared.cbegin(), shared.cend(), [](const SharedFile &f) {
            return f.name == QLatin1String("recorded.txt");
        });
        runTask(p->client.state->settings()->recordDownload(p->peer.id, recorded.id, "x", std::nullopt,
                                                            AppState::fileSignature(recorded), std::nullopt));

        QSignalSpy passes(p->client.state.get(), &AppState::autoSyncFinished);
        runTask(p->client.state->setAutoDownload(p->peer, true, since)); // starts a pass at once
        QVERIFY(p->client.state->autoSyncRunning());
        p->client.state->runAutoSync(); // a tick during the pass does nothing
        QTRY_COMPARE_WITH_TIMEOUT(passes.count(), 1, 10000);
        QTest::qWait(100);
        QCOMPARE(passes.count(), 1);
        QCOMPARE(QDir(p->client.dir.filePath("downloads")).entryList(QDir::Files), QStringList{"new.txt"});

        // Changed on the host: fetched again under a new name; unchanged files stay fetched once.
        writeFile(p->host.share("new.txt"), "newer and longer");
        runTask(p->host.state->refreshIndex());
        runTask(p->client.state->runAutoSync());
        QCOMPARE(QDir(p->client.dir.filePath("downloads")).entryList(QDir::Files),
                 (QStringList{"new (1).txt", "new.txt"}));
        QCOMPARE(QFile(p->client.downloads("new (1).txt")).size(), qint64(16));
        runTask(p->client.state->runAutoSync());
        QCOMPARE(QDir(p->client.dir.filePath("downloads")).entryList(QDir::Files).size(), 2);
        QVERIFY(p->client.state->lanFailures.isEmpty());

        // Without a token the peer is skipped.
        writeFile(p->host.share("later.txt"), "later");
        runTask(p->host.state->refreshIndex());
        runTask(p->client.state->settings()->setPeerToken(p->peer.id, std::nullopt));
        runTask(p->client.state->runAutoSync());
        QVERIFY(!QFile::exists(p->client.downloads("later.txt")));
    }

    void unreachableLanAddressIsRecorded() {
        if (!privateNetwork)
            QSKIP("Needs root to give the test a private network with a LAN address");
        auto p = pairedDevices();
        runTask(p->client.state->setAutoDownload(p->peer, false, QDateTime::currentDateTime()));
        runTask(p->host.state->stopHosting());
        runTask(p->client.state->setAutoDownload(p->peer, true, QDateTime::currentDateTime()));
        QTRY_VERIFY_WITH_TIMEOUT(!p->client.state->autoSyncRunning(), 15000);
        QVERIFY(p->client.state->lanFailures.contains(p->peer.baseUrl()));
    }
};

QTEST_GUILESS_MAIN(AppStateTest)
#include "test_app_state.moc"
