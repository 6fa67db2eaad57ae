// Two application states in one process: a host sharing a folder and a client reaching it through the
// real host server and the real client. The process moves into a network namespace of its own, where a
// veth interface gives the host a LAN address, so discovered peers are reached on the LAN without
// touching the machine's network.
#include "app_state.h"
#include "discovery/discovery_service.h"
#include "fake_dns_sd.h"
#include "fake_http_server.h"
#include "index/file_index.h"
#include "platform/connectivity_monitor.h"
#include "platform/desktop_notifier.h"
#include "sharing/host_server.h"
#include "test_shell.h"
#include "test_support.h"
#include "utils/errors.h"
#include "wire_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMetaProperty>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <map>

using protocol::RouteId;

using namespace std::chrono_literals;

namespace {

// The address sits on the interface created by enterPrivateNetwork. Tests that let a peer be
// reached through it check privateNetwork first and skip without it; the others talk over
// 127.0.0.1.
const QString lanAddress = QStringLiteral("10.213.77.1");

// Stands in for the system's network watcher. The state sees a network change only when a test
// calls fire(), so a real change on the machine cannot disturb a count.
class FakeConnectivity : public ConnectivityMonitor {
public:
    void fire() { emit changed(); }
};

// Hashes the file by streaming it from disk, so multi-megabyte downloads are not loaded whole. A
// file that cannot be opened gives an empty array while a real digest has 16 bytes, so a missing
// download does not match its source.
QByteArray md5(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Md5);
    h.addData(&f);
    return h.result();
}

// Desktop notifications, kept instead of shown.
class RecordingNotifier : public DesktopNotifier {
public:
    // Title and body are joined into one string, so a notification titled "Sendwick" is compared
    // as "Sendwick: Downloaded 2 of 2 files from Studio PC".
    void notify(const QString &title, const QString &body) override { shown << title + ": " + body; }
    QStringList shown;
};

// One simulated device: its folders, its fakes and the AppState built on them. Several can live in
// one process because each has its own temporary directory, and the host port is chosen by the
// system.
struct Device {
    // Declared first and therefore destroyed last: the folders are still on disk while the state
    // that uses them shuts down.
    QTemporaryDir dir;
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    // Read through a callback each time the state asks, so a test may flip it in the middle of a
    // run and the next notification decision follows it.
    bool windowShown = true;
    // Borrowed pointer, as is connectivity below. The objects belong to the services handed to the
    // state, so both pointers are null before open() and must not be used once the state is gone.
    FakeDnsSd *dns = nullptr;
    // Looked at only in open(). Setting it on a device that is already open changes nothing;
    // construct with false, set it, then open.
    bool dnsRefuses = false;
    FakeConnectivity *connectivity = nullptr;
    std::unique_ptr<AppState> state;
    QDateTime clockNow = QDateTime::currentDateTime();

    // With start false the folders exist but state stays null. That leaves room to prepare the
    // fakes or to write the configuration that init() will read; the test must then call open()
    // itself.
    explicit Device(bool start = true) {
        QDir().mkpath(dir.filePath("share"));
        QDir().mkpath(dir.filePath("downloads"));
        if (start)
            open();
    }
    // Builds the services, hands them to a new AppState and waits for init() to end, so a test
    // continues with a device that has finished starting. The raw pointers are taken before the
    // owners are moved away.
    void open() {
        auto dnsSd = std::make_unique<FakeDnsSd>();
        dns = dnsSd.get();
        // Has to be set before init() runs, because browsing begins there.
        dns->refusing = dnsRefuses;
        auto monitor = std::make_unique<FakeConnectivity>();
        connectivity = monitor.get();
        AppState::Services services;
        services.shell = std::make_shared<TestShell>(dir.filePath("downloads"), dir.filePath("autostart"));
        services.discovery = std::make_unique<DiscoveryService>(std::move(dnsSd));
        services.connectivity = std::move(monitor);
        // Port 0 lets the system pick a free port, so two hosts in one test do not collide. The
        // real number is read from hostPort() once hosting has started.
        services.hostPort = 0;
        services.autoSyncInterval = 1h; // passes are started by the tests
        // Short enough to keep tests quick, long enough that several fire() calls in a row fall
        // into one window.
        services.networkDebounce = 300ms;
        // This callback and windowShown capture the Device's address, so a Device must stay where
        // it was built and not be moved or copied.
        services.clock = [this] { return clockNow; };
        services.notifier = notifier;
        services.windowShown = [this] { return windowShown; };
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
    // Runs the real pairing with a real PIN. The order matters: the port exists only after
    // startHosting, the advert needs that port, and the peer to pair with comes from the advert.
    std::unique_ptr<Pair> pairedDevices() {
        // Kept on the heap because the devices inside are referred to by address from their
        // services' callbacks; returning the pointer leaves them in place.
        auto p = std::make_unique<Pair>();
        runTask(p->host.state->addFolder({p->host.dir.filePath("share"), QStringLiteral("share"), {}}));
        runTask(p->host.state->startHosting());
        p->client.dns->announce(p->host.state->deviceId(), QStringLiteral("Host"), lanAddress,
                                p->host.state->hostPort());
        // Read right after announce without waiting, so the fake has to deliver the advert within
        // the call. An empty list would give a default Peer, and pairing with its base URL would
        // then fail.
        p->peer = p->client.state->discovery()->peers().value(0);
        p->token = runTask(p->client.state->client()->pair(
            p->peer.baseUrl(), p->host.state->pin(), p->client.state->deviceId(), QStringLiteral("Client")));
        // pair() only obtains the token. Saving it with the peer is what makes the state know the
        // host as paired, which auto-download and notPairedDevice build on.
        runTask(p->client.state->savePeerPaired(p->peer, p->token));
        return p;
    }

private slots:
    // Qt Test runs this once before the tests. The result is kept instead of failing here, so that
    // without the needed rights only the tests that depend on the LAN address are skipped.
    void initTestCase() { privateNetwork = enterPrivateNetwork(lanAddress); }

    // A DNS-SD service that refuses to browse and to advertise (as Windows' does with its DNS service
    // stopped) pauses LAN presence with the reason; the program starts and shares all the same.
    void refusingDnsSdPausesLanPresenceOnly() {
        Device device(false);
        device.dnsRefuses = true;
        device.open();
        // Checked before the next line dereferences it: outage() is empty when nothing is wrong,
        // and QVERIFY leaves the test at once.
        QVERIFY(device.state->discovery()->outage());
        QCOMPARE(device.state->discovery()->outage()->reason,
                 QStringLiteral("the system's DNS-SD service refused to browse (Could not browse for "
                                "_sendwick._tcp)"));
        runTask(device.state->startHosting());
        QVERIFY(device.state->isHosting());
        QVERIFY(device.state->hostServer()->isListening());
        // Hosting and advertising are separate states: the server listens, yet nothing is
        // announced. Hosting must not be made to depend on the registration succeeding.
        QVERIFY(!device.state->discovery()->isAdvertising());
    }

    // Walks one host through its whole life with a bare ClientService: wrong and right PIN, proof,
    // listing, download, deletion, stop. The steps build on each other, since token and file ids
    // from the early ones are used to the end.
    void hostAndClientOverLoopback() {
        Device host;
        // 5 * 1024 * 1024 + 17 is 5242897 bytes. The odd 17 make the last piece shorter than a
        // round block, so a transfer that drops or pads the tail gives another hash.
        writeFile(host.share("big.bin"), QByteArray(5 * 1024 * 1024 + 17, 'x'));
        writeFile(host.share("gone.txt"), "soon gone");
        runTask(host.state->addFolder({host.dir.filePath("share"), QStringLiteral("share"), {}}));
        runTask(host.state->startHosting());
        QVERIFY(host.state->isHosting());
        QVERIFY(host.state->hostPort() > 0);
        const QString base = QStringLiteral("https://127.0.0.1:%1").arg(host.state->hostPort());

        ClientService client;
        try {
            // The PIN is random, so a fixed wrong one could happen to be right. If the host drew
            // 000000 the test sends 111111, otherwise 000000.
            runTask(client.pair(base,
                                QStringLiteral("000000") == host.state->pin() ? QStringLiteral("111111")
                                                                              : QStringLiteral("000000"),
                                QStringLiteral("c0ffee00"), QStringLiteral("Client")));
            QFAIL("a wrong PIN paired");
        } catch (const PairException &e) {
            QCOMPARE(e.text(), QStringLiteral("Incorrect PIN."));
        }
        // The space before and the line break after the PIN imitate a pasted one. Pairing has to
        // succeed in spite of them.
        const QString token =
            runTask(client.pair(base, QStringLiteral(" ") + host.state->pin() + QStringLiteral("\n"),
                                QStringLiteral("c0ffee00"), QStringLiteral("Client")));
        // The real host proves it holds the token it issued, under its own id only.
        try {
            runTask(client.proveHost(base, token, QStringLiteral("0badf00d")));
            QFAIL("the host proved to be another device");
        } catch (const ProofError &) {
        }
        // A failed proof must leave no trace: the pair of address and token counts as proven only
        // after the call below, which names the host's true id.
        QVERIFY(!client.isProven(base, token));
        runTask(client.proveHost(base, token, host.state->deviceId()));
        const auto files = runTask(client.listFiles(base, token, 8s));
        QCOMPARE(files.size(), 2);
        // Listed paths begin with the name the folder was shared under, here "share", not with its
        // place on the host's disk. The order is relied on below: files[0] is big.bin and files[1]
        // is gone.txt.
        QCOMPARE(files[0].path, QStringLiteral("share/big.bin"));

        QTemporaryDir out;
        QList<double> progress;
        runTask(client.download(base, token, files[0], out.filePath("big.bin"),
                                [&](double f) { progress << f; }));
        QCOMPARE(md5(out.filePath("big.bin")), md5(host.share("big.bin")));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), 1.0);
        // Progress may repeat a value but must not step back, and the check above asks that it
        // ends at 1.0, so a bar bound to it ends full.
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        // The host names the downloader by what the client called itself when pairing; the
        // download request is matched to it through the token.
        QCOMPARE(host.state->shareHistory().last().deviceName, QStringLiteral("Client"));

        // The watcher drops a deleted file from the index; a download then fails and leaves nothing.
        QFile::remove(host.share("gone.txt"));
        // The watcher reports through the event loop, so the index is polled for up to five
        // seconds. Asking sooner could meet a file that is gone from disk but still indexed.
        QTRY_VERIFY_WITH_TIMEOUT(!host.state->fileIndex()->fileById(files[1].id), 5000);
        try {
            runTask(client.download(base, token, files[1], out.filePath("gone.txt")));
            QFAIL("a vanished file downloaded");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("Download failed (404)."));
        }
        // The error alone is not enough: an empty or partial file under the final name would look
        // like a finished download.
        QVERIFY(!QFile::exists(out.filePath("gone.txt")));

        runTask(client.deleteOnHost(base, token, files[0].id));
        QVERIFY(!QFile::exists(host.share("big.bin")));
        // Checked without waiting: the deletion request updates the index itself and does not
        // leave it to the watcher.
        QVERIFY(!host.state->fileIndex()->fileById(files[0].id));

        // The host holds no such token, so it cannot prove to hold it.
        try {
            runTask(
                client.proveHost(base, QStringLiteral("0123456789abcdef01234567"), host.state->deviceId()));
            QFAIL("a foreign token was proven");
        } catch (const ProofError &e) {
            QCOMPARE(e.text(), QStringLiteral("Not the device you paired with."));
        }

        runTask(host.state->stopHosting());
        QVERIFY(!host.state->isHosting());
        try {
            runTask(client.listFiles(base, token, 8s));
            QFAIL("a stopped host answered");
        } catch (const NetworkError &e) {
            // NetworkError carries Qt's own error number, which lets callers tell a host that
            // refuses the connection from one that does not answer, as in the next case.
            QCOMPARE(e.code(), int(QNetworkReply::ConnectionRefusedError));
        }
        // Connections to this port succeed, but nothing is ever sent back. Only the client's own
        // timeout can end the proof, so it is cut to 300 ms to keep the test short.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        client.setProofTimeout(300ms);
        try {
            runTask(client.proveHost(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()), token,
                                     host.state->deviceId()));
            QFAIL("a silent host answered");
        } catch (const NetworkError &e) {
            QCOMPARE(e.code(), int(QNetworkReply::TimeoutError));
        }
    }

    // Two devices share a file of the same name; both are fetched at the same moment into one folder.
    void concurrentDownloadsOfOneNameKeepBoth() {
        Device first, second, client;
        // The contents differ in letter and length (3145728 and 2097157 bytes), so a mix-up or
        // interleaving of the two downloads shows in the hashes.
        const QByteArray bytesA(3 * 1024 * 1024, 'a'), bytesB(2 * 1024 * 1024 + 5, 'b');
        writeFile(first.share("IMG_0001.JPG"), bytesA);
        writeFile(second.share("IMG_0001.JPG"), bytesB);
        QList<std::tuple<QString, QString, SharedFile>> sources; // base URL, token, file
        const QStringList hostIds{first.state->deviceId(), second.state->deviceId()};
        for (Device *host : {&first, &second}) {
            runTask(host->state->addFolder({host->dir.filePath("share"), QStringLiteral("share"), {}}));
            runTask(host->state->startHosting());
            const QString base = QStringLiteral("https://127.0.0.1:%1").arg(host->state->hostPort());
            const QString token = runTask(client.state->client()->pair(
                base, host->state->pin(), client.state->deviceId(), QStringLiteral("Client")));
            runTask(client.state->client()->proveHost(base, token, host->state->deviceId()));
            sources.append({base, token, host->state->fileIndex()->files().value(0)});
        }

        std::optional<SavedLocation> savedA, savedB;
        int finished = 0;
        // A coroutine that writes its result through a reference. The lambda and savedA, savedB
        // and finished must outlive both runs, which is why the test waits for finished to reach 2
        // before going on.
        const auto fetch = [&](int i, std::optional<SavedLocation> &out) -> QCoro::Task<void> {
            const auto &[base, token, file] = sources.at(i);
            out = co_await client.state->downloadToDevice(base, token, file, hostIds.at(i));
            ++finished;
        };
        // Neither task is awaited here. The first runs until it has to wait, then the second
        // starts, so both are under way together and compete for the same name.
        fetch(0, savedA);
        fetch(1, savedB);
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 20000);
        QVERIFY(savedA && savedB);
        QCOMPARE(savedA->path, std::optional(client.downloads("IMG_0001.JPG")));
        // The name has to be claimed when a download starts, not when it ends. Otherwise both
        // would find IMG_0001.JPG free, and the later one would overwrite the earlier.
        QCOMPARE(savedB->path, std::optional(client.downloads("IMG_0001 (1).JPG")));
        // Hidden files are included, so a leftover temporary file with a leading dot would fail
        // the comparison too. QDir sorts by name, and the space in "IMG_0001 (1)" comes before the
        // dot.
        QCOMPARE(QDir(client.dir.filePath("downloads")).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"IMG_0001 (1).JPG", "IMG_0001.JPG"}));
        QCOMPARE(md5(client.downloads("IMG_0001.JPG")), md5(first.share("IMG_0001.JPG")));
        QCOMPARE(md5(client.downloads("IMG_0001 (1).JPG")), md5(second.share("IMG_0001.JPG")));

        // A download that fails gives its name back: nothing is left under it.
        QFile::remove(first.share("IMG_0001.JPG"));
        const auto &[base, token, file] = sources.at(0);
        // Here failure is an empty optional, not an exception. The count below stays at 2, so no
        // "IMG_0001 (2).JPG" placeholder remains.
        QVERIFY(!runTask(client.state->downloadToDevice(base, token, file, hostIds.at(0))));
        QCOMPARE(QDir(client.dir.filePath("downloads")).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    // After the network changed (every proof forgotten) a download, or its retry, proves the host again
    // and goes out, instead of failing with "Not the device you paired with" without asking the host.
    void downloadAfterANetworkChangeProvesTheHostAgain() {
        Device host, client;
        writeFile(host.share("clip.mov"), QByteArray(300 * 1024, 'c'));
        runTask(host.state->addFolder({host.dir.filePath("share"), QStringLiteral("share"), {}}));
        runTask(host.state->startHosting());
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(host.state->hostPort());
        const QString token = runTask(client.state->client()->pair(
            base, host.state->pin(), client.state->deviceId(), QStringLiteral("Client")));
        runTask(client.state->client()->proveHost(base, token, host.state->deviceId()));
        // The change takes effect only after the debounce, hence the wait below. Without it the
        // download could still run on the old proof and the test would show nothing.
        client.connectivity->fire();
        QTRY_VERIFY_WITH_TIMEOUT(!client.state->client()->isProven(base, token), 10000);
        const SavedLocation saved = runTask(client.state->saveToDevice(
            base, token, host.state->fileIndex()->files().value(0), host.state->deviceId()));
        QCOMPARE(saved.path, std::optional(client.downloads("clip.mov")));
        QCOMPARE(md5(client.downloads("clip.mov")), md5(host.share("clip.mov")));
    }

    // A batch handed to the transfers ends with one notification while the window is out of sight.
    void batchEndTellsTheDesktopWhenUnseen() {
        Device host, client;
        writeFile(host.share("a.jpg"), QByteArray(1000, 'a'));
        writeFile(host.share("b.jpg"), QByteArray(2000, 'b'));
        runTask(host.state->addFolder({host.dir.filePath("share"), QStringLiteral("share"), {}}));
        runTask(host.state->startHosting());
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(host.state->hostPort());
        const QString token = runTask(client.state->client()->pair(
            base, host.state->pin(), client.state->deviceId(), QStringLiteral("Client")));
        // The peer is saved under a name the host does not use itself, so the message checked
        // below must take its name from the client's saved pairing.
        runTask(client.state->savePeerPaired(Peer{host.state->deviceId(), QStringLiteral("Studio PC"),
                                                  QStringLiteral("127.0.0.1"), host.state->hostPort(), false},
                                             token));
        client.windowShown = false;
        // Set up before startBatch, which returns without waiting for the files; the signal is the
        // only sign of the end.
        QSignalSpy finished(client.state.get(), &AppState::batchFinished);
        client.state->startBatch(base, token, host.state->fileIndex()->files(), host.state->deviceId());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("Downloaded 2 of 2 files from Studio PC"));
        QCOMPARE(client.notifier->shown, QStringList{"Sendwick: Downloaded 2 of 2 files from Studio PC"});
        QCOMPARE(md5(client.downloads("b.jpg")), md5(host.share("b.jpg")));
    }

    void networkChangeClearsFailuresOnceAfterABurst() {
        Device device;
        // Records one failed LAN address for a made-up device, so there is something for the
        // network change to clear.
        device.state->addressing()->failed(QStringLiteral("1a2b3c4d"),
                                           QStringLiteral("https://10.1.2.3:8723"));
        QSignalSpy changed(device.state.get(), &AppState::areasChanged);
        // The log also holds registrations, so only "browse" entries are counted, and as a
        // difference, because init() has browsed already.
        const int browsesBefore = int(device.dns->calls.count(QStringLiteral("browse")));
        device.connectivity->fire();
        device.connectivity->fire();
        device.connectivity->fire();
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
        // Longer than the 300 ms debounce. If the later fire() calls had each scheduled a round of
        // their own, it would arrive in this time and raise the count above 1.
        QTest::qWait(500);
        QCOMPARE(changed.count(), 1);
        QVERIFY(device.state->addressing()->lanFailures().isEmpty());
        QCOMPARE(int(device.dns->calls.count(QStringLiteral("browse"))), browsesBefore + 1);
    }

    // Each property the screens bind to tells of its own changes, and only the area it belongs to hears
    // of a change: a download folder chosen on the Receive tab does not make the Share tab re-read its
    // status.
    void propertiesNotifyTheirOwnArea_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("changed");
        QTest::addColumn<QStringList>("quiet");
        // One property of each area the screens bind to: those of the other areas must stay quiet.
        const QStringList others{"isHosting", "downloadLocationLabel", "hostInternetEnabled", "deviceName"};
        // Derives the quiet list from the area a change belongs to. For "auto-start" that area is
        // stood for by deviceName, so deviceName is dropped and isHosting, downloadLocationLabel
        // and hostInternetEnabled must stay silent.
        const auto row = [&](const char *change, const QStringList &changed, const QString &sameArea) {
            QStringList quiet = others;
            quiet.removeAll(sameArea);
            QTest::newRow(change) << QString::fromLatin1(change) << changed << quiet;
        };
        row("device name", {"deviceName"}, "deviceName");
        row("auto-start", {"autoStartHost"}, "deviceName");
        row("launch at sign-in", {"launchOnBoot"}, "deviceName");
        row("internet access", {"hostInternetEnabled"}, "hostInternetEnabled");
        row("relay address", {"relayConfigured"}, "hostInternetEnabled");
        row("download folder", {"downloadLocationLabel"}, "downloadLocationLabel");
        row("age limit", {"shareMaxAgeDays"}, "isHosting");
        row("new PIN", {"pin"}, "isHosting");
        // Two properties change in one action. hostPort is read as well because the port was left
        // to the system and is known only once the server listens.
        row("start sharing", {"isHosting", "hostPort"}, "isHosting");
    }
    void propertiesNotifyTheirOwnArea() {
        QFETCH(QString, change);
        QFETCH(QStringList, changed);
        QFETCH(QStringList, quiet);
        Device device;
        AppState *state = device.state.get();
        const QMetaObject *meta = state->metaObject();
        // Looks properties up by name, as bindings do. A misspelt or removed property gives an
        // invalid QMetaProperty, which the check in the loop below reports by name.
        const auto property = [&](const QString &name) {
            return meta->property(meta->indexOfProperty(name.toLatin1().constData()));
        };
        std::map<QString, std::unique_ptr<QSignalSpy>> spies;
        QVariantMap before;
        for (const QString &name : changed + quiet) {
            const QMetaProperty p = property(name);
            QVERIFY2(p.isValid() && p.hasNotifySignal(), qPrintable(name));
            // The "2" is the prefix Qt's SIGNAL() macro puts before a signature; QSignalSpy's
            // string form expects it. Properties sharing one notify signal still get a spy each.
            spies[name] = std::make_unique<QSignalSpy>(state, "2" + p.notifySignal().methodSignature());
            before.insert(name, p.read(state));
        }

        if (change == "device name")
            runTask(state->setDeviceName(QStringLiteral("Den")));
        else if (change == "auto-start")
            runTask(state->setAutoStart(true));
        else if (change == "launch at sign-in")
            runTask(state->setLaunchOnBoot(true));
        else if (change == "internet access")
            runTask(state->setHostInternetEnabled(true));
        else if (change == "relay address")
            runTask(state->setRelaySettings(QStringLiteral("https://relay.example.net"), std::nullopt));
        else if (change == "download folder")
            runTask(state->setDownloadDir(device.dir.filePath("received")));
        else if (change == "age limit")
            runTask(state->setShareMaxAgeDays(30));
        else if (change == "new PIN")
            runTask(state->regeneratePin());
        else
            runTask(state->startHosting());

        // Both halves count: a value that changes without its signal leaves the screen stale, and
        // a signal without a change means the action did nothing.
        for (const QString &name : changed) {
            QVERIFY2(property(name).read(state) != before.value(name), qPrintable(name + " did not change"));
            QVERIFY2(!spies[name]->isEmpty(), qPrintable(name + " changed without a word"));
        }
        // The reverse check: the value is as before and the signal did not fire at all, not even
        // with an unchanged value.
        for (const QString &name : quiet) {
            QCOMPARE(property(name).read(state), before.value(name));
            QVERIFY2(spies[name]->isEmpty(), qPrintable(name + " was told of a change not its own"));
        }
    }

    // The command line changes the settings of a running window: the window takes the change, tells its
    // area, applies it, and its own next writes keep it.
    void commandLineChangeReachesTheWindow_data() {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QString>("file");   // where the value is stored
        QTest::addColumn<QString>("stored"); // the text the file keeps (%share: the shared folder, %pin)
        QTest::newRow("age limit") << QStringList{"max-age", "30"} << "sharingChanged()"
                                   << "Sendwick.conf"
                                   << "share_max_age_days=30";
        QTest::newRow("shared folder") << QStringList{"share", "add", "%share"} << "sharingChanged()"
                                       << "Sendwick.conf"
                                       << "%share";
        QTest::newRow("internet access") << QStringList{"internet", "on"} << "relayChanged()"
                                         << "Sendwick.conf"
                                         << "host_internet_enabled=true";
        // The command draws the PIN itself, so the expected text cannot be written here; %pin is
        // filled in at the end from what the window holds.
        QTest::newRow("new PIN") << QStringList{"pin", "new"} << "sharingChanged()"
                                 << "secrets.json"
                                 << "\"host_pin\":\"%pin\"";
        QTest::newRow("device name") << QStringList{"name", "Attic"} << "settingsChanged()"
                                     << "Sendwick.conf"
                                     << "device_name=Attic";
    }
    void commandLineChangeReachesTheWindow() {
        QFETCH(QStringList, command);
        QFETCH(QString, signal);
        QFETCH(QString, file);
        QFETCH(QString, stored);
        // The path is set at build time. Without the program there is nothing to run, so the rows
        // are skipped and not failed.
        if (QByteArray(SENDWICK_CLI_BINARY).isEmpty())
            QSKIP("sendwick-cli is not built here");
        Device device;
        AppState *state = device.state.get();
        const QString config = device.dir.filePath("config");
        const QString share = device.dir.filePath("share");
        // The new PIN is random, so the only test for it is that it differs from this one and is
        // not empty.
        const QString pinBefore = state->pin();
        QSignalSpy told(state, ("2" + signal).toLatin1().constData());

        QProcess cli;
        // A separate process works on the configuration directory the open state is using.
        // replaceInStrings changes command in place and leaves command[0] as it is, so seen() can
        // still choose by it.
        cli.start(SENDWICK_CLI_BINARY,
                  QStringList{"--config", config} + command.replaceInStrings("%share", share));
        QVERIFY(cli.waitForFinished(30000));
        QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());

        // Asks for the effect as well as the value: the age limit must also have reached the file
        // index, and the folder must be in it. Folders are compared as QDir, so different
        // spellings of one path are equal.
        const auto seen = [&] {
            if (command[0] == "max-age")
                return state->shareMaxAgeDays() == 30 && state->fileIndex()->maxAgeDays == 30;
            if (command[0] == "share")
                return state->fileIndex()->folders().size() == 1 &&
                       QDir(state->fileIndex()->folders()[0].path) == QDir(share);
            if (command[0] == "internet")
                return state->hostInternetEnabled();
            if (command[0] == "pin")
                return state->pin() != pinBefore && !state->pin().isEmpty();
            return state->deviceName() == "Attic";
        };
        QTRY_VERIFY_WITH_TIMEOUT(seen(), 10000);
        QTRY_VERIFY(!told.isEmpty());

        // Writes of the window to both files afterwards.
        runTask(state->setAutoStart(true));
        // If the window wrote back an old picture of its settings, these unrelated writes would
        // undo the command's change. That is why seen() is asked again after them.
        runTask(state->setRelaySettings(std::nullopt, QStringLiteral("relay-secret")));
        // Without it the file could be read before pending writes have reached the disk.
        runTask(state->settings()->flush());
        QVERIFY(seen());
        QFile kept(QDir(config).filePath(file));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Done only now, because %pin needs the PIN in force after the change. For that row the
        // text becomes "host_pin": with the current PIN, written without a space after the colon.
        stored.replace("%share", share).replace("%pin", state->pin());
        const QString text = QString::fromUtf8(kept.readAll());
        QVERIFY2(text.contains(stored), qPrintable(text));
    }

    void hostingLifecycle() {
        // Left closed so that auto-start and the name can be stored first. The inner block
        // destroys these settings before open() creates the state's own on the same directory.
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
        // The log keeps the order of calls, so positions 0 and 1 show that the advert went out
        // before browsing began.
        QCOMPARE(device.dns->calls.value(0), QStringLiteral("register Studio"));
        QCOMPARE(device.dns->calls.value(1), QStringLiteral("browse"));
        runTask(device.state->setDeviceName(QStringLiteral("Den")));
        // A rename while sharing must replace the advert. Two entries here would show other
        // devices the same host under both its old and its new name.
        QCOMPARE(device.dns->registered.size(), size_t(1));
        QCOMPARE(device.dns->registered.begin()->second.name, QStringLiteral("Den"));
        runTask(device.state->setAutoStart(false));
        // Auto-start only decides about the next start; switching it off must not cut off a
        // running share.
        QVERIFY(device.state->isHosting());
        runTask(device.state->stopHosting());
        QVERIFY(device.dns->registered.empty());
        runTask(device.state->setDeviceName(QStringLiteral("Quiet")));
        // A rename while not sharing is stored but must not bring the advert back.
        QVERIFY(device.dns->registered.empty());
        QCOMPARE(device.state->deviceName(), QStringLiteral("Quiet"));
    }

    // Turning auto-download on starts a pass at once, into the device's download folder. What it brings
    // is told in one message with the count and the last file for "Open folder", and a desktop
    // notification while the window is out of sight.
    void autoDownloadPassIsShown() {
        if (!privateNetwork)
            QSKIP("Needs root to give the test a private network with a LAN address");
        auto p = pairedDevices();
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            writeFile(p->host.share(name), name);
        // Indexes the new files at once, so the pass does not depend on when the watcher notices
        // them.
        runTask(p->host.state->refreshIndex());
        AppState &client = *p->client.state;
        QSignalSpy news(&client, &AppState::autoDownloaded);
        p->client.windowShown = false;
        // The time passed is a day ago, before the three files were written, and all three are
        // expected to come. The window is hidden beforehand because the pass starts with this
        // call.
        runTask(client.setAutoDownload(p->peer, true, QDateTime::currentDateTime().addDays(-1)));
        QTRY_VERIFY_WITH_TIMEOUT(!client.autoDownload()->running(), 10000);
        QCOMPARE(news.count(), 1);
        QCOMPARE(news.first().at(0).toString(), QStringLiteral("Downloaded 3 new files from Host"));
        QVERIFY(QFile::exists(news.first().at(1).toString()));
        QCOMPARE(p->client.notifier->shown, QStringList{"Sendwick: Downloaded 3 new files from Host"});

        // A pass that brings nothing says nothing; with the window in sight there is no notification.
        p->client.windowShown = true;
        // Runs a pass directly and waits for its end. The three files fetched before are not
        // brought again, so the count of messages stays at 1.
        runTask(client.autoDownload()->run());
        QCOMPARE(news.count(), 1);
        writeFile(p->host.share("d.txt"), "d");
        runTask(p->host.state->refreshIndex());
        runTask(client.autoDownload()->run());
        QCOMPARE(news.count(), 2);
        QCOMPARE(news.last().at(0).toString(), QStringLiteral("Downloaded 1 new file from Host"));
        QCOMPARE(p->client.notifier->shown.size(), 1);

        // A host that refused the token (a new PIN there) is not asked again until paired anew: the
        // client's word reaches the pass through the state.
        runTask(p->host.state->regeneratePin());
        writeFile(p->host.share("e.txt"), "e");
        runTask(p->host.state->refreshIndex());
        runTask(client.autoDownload()->run());
        QVERIFY(client.pairingNeeded(p->peer.id));
        // e.txt is new and indexed on the host, so its absence shows that the refused token
        // stopped the pass, not a lack of anything to fetch.
        QVERIFY(!QFile::exists(p->client.downloads("e.txt")));
    }

    // Something advertises the paired host's id but holds no token of it (the pass itself is tested on its
    // own). The device list tells the user what answers under the host's name on the LAN, unless the
    // host itself is seen there too and proves itself.
    // An advert naming another certificate than the one pinned at pairing is not the paired device, before
    // anything is sent to it; one naming the pinned certificate is listed as the device.
    void advertOfAnotherCertificateIsShownAsNotPaired() {
        if (!privateNetwork)
            QSKIP("Needs root to give the test a private network with a LAN address");
        auto p = pairedDevices();
        const QString hostId = p->host.state->deviceId();
        const int port = p->host.state->hostPort();
        QVERIFY(!p->client.state->notPairedDevice(p->peer));
        // Id, name, address and port are the real host's; only the fingerprint is different. So it
        // alone must decide the answer, with no request needed.
        p->client.dns->announce(hostId, QStringLiteral("Host"), lanAddress, port,
                                {"fp=" + QByteArray(64, 'e')});
        QVERIFY(p->client.state->notPairedDevice(p->peer));
        // The server gives raw bytes and the advert carries hex. Without a fingerprint the result
        // is empty, which the next line catches before an advert with a bare "fp=" could pass for
        // a match.
        const QByteArray own = p->host.state->hostServer()->fingerprint().value_or(QByteArray()).toHex();
        QVERIFY(!own.isEmpty());
        p->client.dns->announce(hostId, QStringLiteral("Host"), lanAddress, port, {"fp=" + own});
        QVERIFY(!p->client.state->notPairedDevice(p->peer));
    }

    // The rows differ in where the stranger answers and whether the real host can still be
    // reached: in its place on the LAN, behind the relay only, or next to it on the LAN.
    void impostorIsShownAsNotPaired_data() {
        QTest::addColumn<QString>("impostor"); // where it answers
        QTest::addColumn<bool>("shown");
        QTest::newRow("on the LAN, in the host's place") << "lan" << true;
        QTest::newRow("on the relay") << "relay" << false;
        QTest::newRow("on the LAN beside the host") << "beside" << false;
    }
    void impostorIsShownAsNotPaired() {
        if (!privateNetwork)
            QSKIP("Needs root to give the test a private network with a LAN address");
        QFETCH(QString, impostor);
        QFETCH(bool, shown);
        auto p = pairedDevices();
        const QString hostId = p->host.state->deviceId();
        // Answers a file listing properly, so a pass that asked it would take it for a working
        // host. It holds no token and cannot pass the proof.
        FakeHttpServer fake{QHostAddress(lanAddress)};
        fake.on(testWire::path(RouteId::files),
                {200, R"({"files":[]})", {{"Content-Type", "application/json"}}});
        FakeHttpServer relayServer;
        // In the relay row the path for the host's id leads to the stranger. In the other two it
        // leads to the real host, which then stays reachable there.
        relayServer.forward(testWire::relayBase(hostId.toUtf8()),
                            impostor == "relay"
                                ? fake.baseUrl()
                                : QStringLiteral("https://127.0.0.1:%1").arg(p->host.state->hostPort()));
        p->client.state->settings()->prefs()->setValue(QStringLiteral("relay_url"), relayServer.baseUrl());
        if (impostor == "lan")
            p->client.dns->announce(hostId, QStringLiteral("Host"), lanAddress, fake.port());
        else if (impostor == "beside")
            p->client.dns->announce(hostId, QStringLiteral("Host (2)"), lanAddress, fake.port());
        else
            p->client.state->discovery()->remove(hostId);
        p->client.state->client()->setProofTimeout(500ms);

        // Must exist before auto-download is switched on, since that starts the pass and its end
        // could otherwise be missed.
        QSignalSpy passes(p->client.state->autoDownload(), &AutoDownloadPass::finished);
        runTask(p->client.state->setAutoDownload(p->peer, true, QDateTime::currentDateTime().addDays(-1)));
        QTRY_COMPARE_WITH_TIMEOUT(passes.count(), 1, 15000);
        // The token may go out only after a proof. The stranger could give none, so in every row
        // it must not have received an authorization, whether or not the user is told of it.
        QVERIFY(fake.authorizations().isEmpty());
        QCOMPARE(p->client.state->notPairedDevice(p->peer), shown);
    }
};
// Gives the tests an event loop without a GUI, so they run on machines with no display.
QTEST_GUILESS_MAIN(AppStateTest)
#include "test_app_state.moc"
