// The whole update path against a real web server: nginx serving a release folder the way the README
// describes, manifests and packages signed with the openssl command line the way releases are.
#include "test_support.h"
#include "trust_check.h"
#include "update_banner.h"
#include "update_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {
// Shared by the nginx location, `packageUrl()` and the service's configuration. The three must
// agree, or requests miss the served folder.
const QString bucket = QStringLiteral("sendwick-releases");

// True when the program ended normally with code 0 within 30 seconds. A program that cannot be
// started makes `waitForFinished` return false, so a missing tool reads as a failure too.
bool run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Creates missing parent folders and replaces an existing file. The file is closed when this
// returns, so openssl and nginx, which read it from other processes, find the whole content.
bool write(const QString &path, const QByteArray &data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Listening on port 0 lets the system choose an unused port. The probe closes on return, which
// frees the port for nginx to bind.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
} // namespace

// One temporary folder holds the keys, the nginx configuration, the served feed and the downloads.
// nginx and the keys are made once in `initTestCase()`, while `init()` empties the feed and
// download folders and resets the shared `UpdateService` before each test and data row. A test
// first publishes a package and manifest, then calls `startService()` to have them read, then runs
// the update and checks `opened`, `exits` and the download folder. A test that watches the banner
// creates it and its spy before the service starts.
class UpdateFeedTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Declared after `dir`, so it is destroyed first: a server still running is stopped before its
    // folder is deleted.
    QProcess nginx;
    QString base;
    // Filled by the opener and exit callbacks set in `init()`. They stand in for the desktop and
    // for quitting, so a test can count both and keep running.
    QStringList opened;
    QList<int> exits;

    // Path on disk of a published file. nginx maps what follows `/o/` in the URL to `feed/`, so
    // `releases%2Fsendwick%2Fversion.json` is served from `feed/releases/sendwick/version.json`.
    QString feed(const QString &path) const {
        return dir.filePath(QStringLiteral("feed/releases/sendwick/") + path);
    }
    QString downloads;
    bool openerFails = false;

    // The object name is one path segment with its slashes written as `%2F`. nginx decodes them
    // before it looks for the file, and the query does not affect which file is served.
    QString packageUrl(const QString &name = QStringLiteral("sendwick_1.0.2.deb")) const {
        return base + QStringLiteral("/v0/b/") + bucket + QStringLiteral("/o/releases%2Fsendwick%2F") + name +
               QStringLiteral("?alt=media");
    }
    bool sign(const QString &key, const QString &file) {
        return run(QStringLiteral("openssl"), {"pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", file,
                                               "-out", file + QStringLiteral(".sig")});
    }
    QString releaseKey() const { return dir.filePath(QStringLiteral("key.pem")); }
    QString otherKey() const { return dir.filePath(QStringLiteral("other.pem")); }
    // A package as releases publish it: the file and its signature beside it.
    QByteArray publishPackage(const QString &name, const QByteArray &marker) {
        // A .deb is an ar archive and starts with this magic line. The marker after it makes
        // packages of different releases differ in content, and so in digest and signature.
        QByteArray package("!<arch>\n");
        package += marker;
        // Adds about 186 kB of fixed text, so the same marker gives the same bytes in each run.
        for (int i = 0; i < 20000; ++i)
            package += QByteArray::number(i * 7919) + '\n';
        // An empty result means that writing or signing failed. A real package is never empty, so
        // callers can test for that.
        if (!write(feed(name), package) || !sign(releaseKey(), feed(name)))
            return {};
        return package;
    }
    // The stable manifest for Linux build `build`, naming `package` by its digest, signed with `key`
    // (none: unsigned).
    bool publishManifest(qint64 build, qint64 minBuild, const QString &url, const QByteArray &package,
                         const QString &key, const QString &extra = {}) {
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
        // All values go into one `arg()` call on purpose. The URL contains `%2F`, and with chained
        // calls a later value would replace the `%2` inside it; a single call does not look again
        // at text it has inserted. `extra` lands right after the digest's closing quote, so it has
        // to bring its own leading comma.
        const QString body =
            QStringLiteral(R"({"version":"1.0.2","windowsBuildNumber":1,"linuxBuildNumber":%1,)"
                           R"("linuxPackageUrl":"%2","minLinuxBuild":%3,)"
                           R"("linuxPackageSha256":"%4"%5})")
                .arg(QString::number(build), url, QString::number(minBuild), digest, extra);
        // Without this, a manifest published with no key would keep the signature of the one
        // before it and would not be unsigned.
        QFile::remove(feed(QStringLiteral("version.json.sig")));
        // The file is written before it is signed, because openssl signs the bytes on disk. An
        // empty key counts as success with no signature made.
        return write(feed(QStringLiteral("version.json")), body.toUtf8()) &&
               (key.isEmpty() || sign(key, feed(QStringLiteral("version.json"))));
    }
    // Call this after publishing, since `init` reads the manifest then. A `QVERIFY` that fails
    // here records the failure but returns from this helper alone, not from the calling test.
    void startService() {
        auto *service = UpdateService::instance();
        UpdateConfig config;
        config.storageUrl = base;
        config.storageBucket = bucket;
        QFile key(dir.filePath(QStringLiteral("key.pub.pem")));
        QVERIFY(key.open(QIODevice::ReadOnly));
        config.publicKeyPem = key.readAll();
        runTask(service->init(QString(), config));
    }
    // Hidden files are listed too, so a partial download under a dot name would also be noticed.
    QStringList downloadFolder() const { return QDir(downloads).entryList(QDir::Files | QDir::Hidden); }

private slots:
    void initTestCase() {
        // `nginx` is looked for in `/usr/sbin` as well, which is often not on an ordinary user's
        // path. Skipping here skips all tests of the class.
        if (QStandardPaths::findExecutable(QStringLiteral("nginx"), {"/usr/sbin", "/usr/bin"}).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("nginx and openssl are needed for the release feed");
        QVERIFY(dir.isValid());
        // The release key is made for this run.
        QVERIFY(run(QStringLiteral("openssl"),
                    {"genpkey", "-algorithm", "ed25519", "-out", dir.filePath("key.pem")}));
        QVERIFY(run(QStringLiteral("openssl"), {"pkey", "-in", dir.filePath("key.pem"), "-pubout", "-out",
                                                dir.filePath("key.pub.pem")}));
        // A key of the same kind as the release key. Its signatures are well formed, so a refusal
        // comes from whose key it is and not from the format.
        QVERIFY(run(QStringLiteral("openssl"),
                    {"genpkey", "-algorithm", "ed25519", "-out", dir.filePath("other.pem")}));

        const quint16 port = freePort();
        base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        QDir().mkpath(dir.filePath(QStringLiteral("nginx")));
        // With `daemon off` and `master_process off` the started process is itself the server, so
        // `nginx` can watch and terminate it. The log, pid and temporary paths point into the test
        // folder because the built-in ones usually need more rights. The `arg()` calls can be
        // chained here, as each replaces all places of the lowest number left: `%1` the folder,
        // `%2` the port, `%3` the bucket.
        const QString conf = QStringLiteral(R"(
master_process off;
daemon off;
error_log %1/nginx/error.log;
pid %1/nginx/nginx.pid;
events {}
http {
    access_log off;
    client_body_temp_path %1/nginx;
    proxy_temp_path %1/nginx;
    fastcgi_temp_path %1/nginx;
    uwsgi_temp_path %1/nginx;
    scgi_temp_path %1/nginx;
    server {
        listen 127.0.0.1:%2;
        location /v0/b/%3/o/ { alias %1/feed/; }
    }
}
)")
                                 .arg(dir.path())
                                 .arg(port)
                                 .arg(bucket);
        QVERIFY(write(dir.filePath(QStringLiteral("nginx/nginx.conf")), conf.toUtf8()));
        nginx.start(QStringLiteral("nginx"),
                    {"-p", dir.filePath("nginx"), "-c", dir.filePath("nginx/nginx.conf")});
        QVERIFY(nginx.waitForStarted());
        // `waitForStarted` tells that the process runs, not that it has bound its port. Connecting
        // until it succeeds keeps the first test from asking too early.
        const auto listening = [port] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        };
        QTRY_VERIFY_WITH_TIMEOUT(listening(), 10000);
    }

    void init() {
        // Removes manifests, packages and signatures of the previous test. nginx can keep running,
        // as it looks up files on each request.
        QDir(dir.filePath(QStringLiteral("feed"))).removeRecursively();
        downloads = dir.filePath(QStringLiteral("tmp"));
        QDir(downloads).removeRecursively();
        QDir().mkpath(downloads);
        opened.clear();
        exits.clear();
        openerFails = false;
        auto *service = UpdateService::instance();
        service->resetForTests();
        service->setPlatform(UpdatePlatform::linux);
        // The tests' build numbers are chosen around 18: 17 is older, 19 and above are newer, and
        // a minimum of 19 or more makes the update required.
        service->setLocalIdentity(LocalIdentity{QStringLiteral("1.0.1"), 18});
        service->setTemporaryFolder(downloads);
        // As the desktop's opener answers when nothing handles .deb files.
        service->setOpener([this](QString path) -> QCoro::Task<void> {
            // Noted before the possible throw, so failed attempts count in `opened` as well.
            opened << path;
            if (openerFails)
                throw std::runtime_error("No application could open " + path.toStdString());
            // Makes the lambda a coroutine even though it awaits nothing. The exception above is
            // therefore kept in the task and reaches whoever awaits it, as with a real
            // asynchronous opener.
            co_return;
        });
        service->setExit([this](int code) { exits << code; });
    }

    void cleanupTestCase() {
        // nginx is not running if `initTestCase()` skipped or failed before starting it.
        if (nginx.state() != QProcess::NotRunning) {
            nginx.terminate();
            nginx.waitForFinished(5000);
        }
        // The callbacks capture this object, so the service is reset while the object still
        // exists.
        UpdateService::instance()->resetForTests();
    }

    void signedPackageIsVerifiedAndOpenedAnUnsignedOneIsNot() {
        // The manifest is read once and the three updates below reuse it. The package bytes stay
        // the same throughout, so its digest keeps matching and the signature alone decides the
        // second and third outcome.
        const QByteArray package = publishPackage(QStringLiteral("sendwick_1.0.2.deb"), "1.0.2");
        QVERIFY(!package.isEmpty());
        QVERIFY(publishManifest(19, 0, packageUrl(), package, releaseKey()));
        auto *service = UpdateService::instance();
        startService();
        QVERIFY(service->updateAvailable());
        QCOMPARE(service->latest()->packageUrl, packageUrl());

        runTask(service->performUpdate());
        QCOMPARE(service->errorMessage(), QString());
        QCOMPARE(opened.size(), 1);
        // The application quits with code 0 once the package has been handed to the opener.
        QCOMPARE(exits, QList<int>{0});
        QFile saved(opened[0]);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), package);

        // Signed by somebody else: deleted, never opened.
        QVERIFY(sign(otherKey(), feed(QStringLiteral("sendwick_1.0.2.deb"))));
        runTask(service->performUpdate());
        QCOMPARE(service->errorMessage(), QStringLiteral("Update failed: ") + TrustCheck::refusedMessage());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(downloadFolder(), QStringList());

        // No signature at all.
        QVERIFY(QFile::remove(feed(QStringLiteral("sendwick_1.0.2.deb.sig"))));
        runTask(service->performUpdate());
        QCOMPARE(service->errorMessage(), QStringLiteral("Update failed: ") + TrustCheck::refusedMessage());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(downloadFolder(), QStringList());
    }

    // Whoever can answer for the feed (a plain-HTTP path, the bucket) writes a manifest of their own,
    // offering an old but validly signed package as build 99 and demanding it: only the release key's
    // signature over the manifest makes it count.
    void manifestsNotSignedByTheReleaseKeyAreIgnored_data() {
        QTest::addColumn<QString>("signing");
        QTest::newRow("unsigned") << "none";
        QTest::newRow("signed by another key") << "other";
        // This signature was made by the release key, but over other bytes.
        QTest::newRow("signature of the previous manifest") << "previous";
    }
    void manifestsNotSignedByTheReleaseKeyAreIgnored() {
        QFETCH(QString, signing);
        const QByteArray old = publishPackage(QStringLiteral("sendwick_1.0.0.deb"), "1.0.0");
        QVERIFY(!old.isEmpty());
        if (signing == "previous") {
            // The order matters: publish and sign build 17, keep its signature, publish build 99
            // unsigned, which deletes the `.sig`, then put the old signature beside it.
            QVERIFY(
                publishManifest(17, 0, packageUrl(QStringLiteral("sendwick_1.0.0.deb")), old, releaseKey()));
            QFile previous(feed(QStringLiteral("version.json.sig")));
            QVERIFY(previous.open(QIODevice::ReadOnly));
            const QByteArray signature = previous.readAll();
            QVERIFY(publishManifest(99, 99, packageUrl(QStringLiteral("sendwick_1.0.0.deb")), old, {}));
            QVERIFY(write(feed(QStringLiteral("version.json.sig")), signature));
        } else {
            // Against local build 18, build 99 with minimum 99 would be both offered and required
            // if the manifest were accepted.
            QVERIFY(publishManifest(99, 99, packageUrl(QStringLiteral("sendwick_1.0.0.deb")), old,
                                    signing == "other" ? otherKey() : QString()));
        }
        auto *service = UpdateService::instance();
        UpdateBannerModel banner;
        QSignalSpy dialogs(&banner, &UpdateBannerModel::openForcedDialog);
        startService();
        QVERIFY(!service->updateAvailable());
        QVERIFY(!service->forced());
        QVERIFY(!banner.barShown());
        // Asking for the update directly must not get round the refusal: nothing is downloaded or
        // opened.
        runTask(service->performUpdate());
        QVERIFY(opened.isEmpty());
        QCOMPARE(downloadFolder(), QStringList());
        // Runs the event loop briefly, so a dialog signal that was merely delayed would still be
        // counted.
        QTest::qWait(20);
        QCOMPARE(dialogs.count(), 0);
    }

    // The release's own signed manifest, but the file at its package address replaced by an older
    // release's package with that package's valid signature.
    void olderSignedPackageUnderANewerReleaseIsRefused() {
        const QByteArray current = publishPackage(QStringLiteral("sendwick_1.0.2.deb"), "1.0.2");
        QVERIFY(publishManifest(99, 0, packageUrl(), current, releaseKey()));
        // Overwrites the package and its signature under the same name but leaves the manifest
        // alone, which still holds the digest of `current`. The signature is valid, so the digest
        // is what gives the swap away.
        const QByteArray old = publishPackage(QStringLiteral("sendwick_1.0.2.deb"), "1.0.0");
        QVERIFY(!old.isEmpty() && old != current);
        auto *service = UpdateService::instance();
        startService();
        QVERIFY(service->updateAvailable());
        runTask(service->performUpdate());
        QCOMPARE(
            service->errorMessage(),
            QStringLiteral("Update failed: The downloaded package is not the one this release names, so it "
                           "was deleted and not installed."));
        QVERIFY(opened.isEmpty());
        QVERIFY(exits.isEmpty());
        QCOMPARE(downloadFolder(), QStringList());
    }

    // Build numbers no release has are a malformed manifest, even signed: no update, and never the
    // "Update required" dialog.
    void implausibleBuildNumbersAreIgnored_data() {
        // Text columns, because the values go into the JSON exactly as written and `1e308` fits no
        // integer type.
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("minBuild");
        // Build 21 is newer than the local 18, so a plausible minimum beside it would give an
        // ordinary update.
        QTest::newRow("minimum 1e308") << "21"
                                       << "1e308";
        QTest::newRow("minimum past 10^9") << "21"
                                           << "1000000001";
        QTest::newRow("build 1e10") << "10000000000"
                                    << "0";
        QTest::newRow("negative minimum") << "21"
                                          << "-1";
    }
    void implausibleBuildNumbersAreIgnored() {
        QFETCH(QString, build);
        QFETCH(QString, minBuild);
        const QByteArray package = publishPackage(QStringLiteral("sendwick_1.0.2.deb"), "1.0.2");
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
        // Built by hand because `publishManifest()` takes integers. Again a single `arg()` call,
        // for the sake of the `%2F` in the URL.
        const QString body = QStringLiteral(R"({"version":"1.0.2","linuxBuildNumber":%1,"minLinuxBuild":%2,)"
                                            R"("linuxPackageUrl":"%3","linuxPackageSha256":"%4"})")
                                 .arg(build, minBuild, packageUrl(), digest);
        QVERIFY(write(feed(QStringLiteral("version.json")), body.toUtf8()));
        // Signed with the release key, so the numbers are the reason for ignoring it and not the
        // signature.
        QVERIFY(sign(releaseKey(), feed(QStringLiteral("version.json"))));
        auto *service = UpdateService::instance();
        UpdateBannerModel banner;
        QSignalSpy dialogs(&banner, &UpdateBannerModel::openForcedDialog);
        startService();
        QVERIFY(!service->updateAvailable());
        QVERIFY(!service->forced());
        // The manifest is dropped as a whole, not just its minimum.
        QVERIFY(!service->latest());
        QTest::qWait(20);
        QCOMPARE(dialogs.count(), 0);
    }

    // A required update whose package nothing here can open: the dialog says so, and offers to retry
    // or to quit, as the dialog reads it from its model.
    void requiredUpdateThatCannotBeOpenedSaysWhyAndOffersAWayOut() {
        const QByteArray package = publishPackage(QStringLiteral("sendwick_1.0.2.deb"), "1.0.2");
        // The local build 18 is below the minimum 19, which makes build 20 required.
        QVERIFY(publishManifest(20, 19, packageUrl(), package, releaseKey()));
        openerFails = true;
        auto *service = UpdateService::instance();
        UpdateBannerModel banner;
        QSignalSpy dialogs(&banner, &UpdateBannerModel::openForcedDialog);
        startService();
        QVERIFY(service->forced());
        QTRY_COMPARE(dialogs.count(), 1);
        QCOMPARE(banner.property("requiredTitle").toString(), QStringLiteral("Update required"));
        QCOMPARE(banner.property("dialogError").toString(), QString());
        QCOMPARE(banner.property("quitOffered").toBool(), false);

        banner.update();
        // `update()` gives no task to wait for, so the results are polled. The opener notes the
        // path before its error travels back to the service, hence the separate wait for the
        // message.
        QTRY_COMPARE(opened.size(), 1);
        QTRY_VERIFY(!service->errorMessage().isEmpty());
        QCOMPARE(
            banner.property("dialogError").toString(),
            QStringLiteral("Update failed: Could not open the package (error): No application could open ") +
                opened[0]);
        QCOMPARE(banner.property("actionLabel").toString(), QStringLiteral("Retry"));
        QCOMPARE(banner.property("quitOffered").toBool(), true);
        QCOMPARE(banner.property("quitLabel").toString(), QStringLiteral("Quit"));
        QVERIFY(exits.isEmpty());
        // The failure shows in the dialog already open; it does not ask for a second one.
        QCOMPARE(dialogs.count(), 1);

        // "Retry": the same again, the verified package kept for the next try.
        banner.update();
        QTRY_COMPARE(opened.size(), 2);
        QTRY_COMPARE(banner.property("actionLabel").toString(), QStringLiteral("Retry"));
        // Still one file after two attempts: the retry leaves no second copy beside the first.
        QCOMPARE(downloadFolder().size(), 1);
        // Called by name, which returns false if `quit` cannot be invoked that way. `exits` was
        // empty until here, so the 0 comes from this call.
        QVERIFY(QMetaObject::invokeMethod(&banner, "quit"));
        QCOMPARE(exits, QList<int>{0});
    }

    // Nothing of a failed download stays in the temporary folder.
    void failedDownloadsLeaveNothingBehind_data() {
        QTest::addColumn<QString>("served");
        QTest::newRow("not found") << "missing";
        QTest::newRow("larger than any release") << "huge";
    }
    void failedDownloadsLeaveNothingBehind() {
        QFETCH(QString, served);
        // Used for the manifest's digest and never written to the feed. In the "missing" row nginx
        // finds no file and answers 404.
        QByteArray package("!<arch>\nnever served");
        if (served == "huge") {
            // 3 GiB, sparse: nginx announces its length; nothing of it may be written.
            QFile huge(feed(QStringLiteral("sendwick_1.0.2.deb")));
            QDir().mkpath(QFileInfo(huge).absolutePath());
            QVERIFY(huge.open(QIODevice::WriteOnly));
            // 3 << 30 is 3,221,225,472, too large for a 32-bit int, so the shift is done in
            // `qint64`. Growing the file by `resize` writes no data.
            QVERIFY(huge.resize(qint64(3) << 30));
        }
        QVERIFY(publishManifest(19, 0, packageUrl(), package, releaseKey()));
        auto *service = UpdateService::instance();
        startService();
        // The manifest itself is valid and offers build 19, so the failure that follows belongs to
        // the download.
        QVERIFY(service->updateAvailable());
        runTask(service->performUpdate());
        // The two rows may fail for different reasons, so the common start of the message is
        // compared.
        QVERIFY2(service->errorMessage().startsWith(QStringLiteral("Update failed: ")),
                 qPrintable(service->errorMessage()));
        QVERIFY(opened.isEmpty());
        QCOMPARE(downloadFolder(), QStringList());
    }
};

// Supplies `main()` with the application object that the event loop, sockets and processes rely
// on. The `.moc` include below is needed because the `Q_OBJECT` class is defined in a .cpp file.
QTEST_MAIN(UpdateFeedTest)
#include "test_update_feed.moc"
