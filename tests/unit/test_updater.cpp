/*
 * Exercises the updater from manifest parsing up to the banner, dialog and settings switch,
 * against a local HTTP server and a signing key made for the run. Cases for parsing, comparing and
 * naming call functions directly. The others publish signed manifests on the server, start the one
 * shared UpdateService, let runTask() drive its coroutines to their end, and then read its state,
 * the download folder and the recorded opener and exit calls. Manifests have to be published
 * before the service starts, because starting it already performs a check. init() and cleanup()
 * reset the shared service around every case.
 */
#include "fake_http_server.h"
#include "native_updater.h"
#include "release_manifest.h"
#include "snackbar_queue.h"
#include "test_build_toggle.h"
#include "test_support.h"
#include "trust_check.h"
#include "update_banner.h"
#include "update_config.h"
#include "update_error.h"
#include "update_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <openssl/evp.h>
#include <openssl/pem.h>

// Needed for Response to be used as a column type in the data tables and fetched with QFETCH. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(FakeHttpServer::Response)

using namespace std::chrono_literals;

namespace {
const QString bucket = QStringLiteral("test-bucket");
// The slashes inside the object name stay encoded as %2F, as in the addresses UpdateConfig builds;
// manifestAndSignatureAddresses() pins that form. The query "?alt=media" is not part of these
// constants, so recorded requests are matched against them with startsWith().
const QByteArray stablePath = "/v0/b/test-bucket/o/releases%2Fsendwick%2Fversion.json";
const QByteArray testPath = "/v0/b/test-bucket/o/releases%2Fsendwick%2Ftest%2Fversion.json";
const QByteArray packagePath = "/v0/b/test-bucket/o/releases%2Fsendwick%2Fsendwick_1.0.2.deb";

// A signing key made for this run; no key is kept with the sources.
class SigningKey {
public:
    // Each object makes a fresh Ed25519 pair, so a second SigningKey() is a simple way to get a
    // valid signature by the wrong key.
    SigningKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~SigningKey() { EVP_PKEY_free(key); }
    // The destructor frees the key, so a copy would free the same key twice.
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    QByteArray publicPem() const {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // BIO_get_mem_data() only points into the buffer the BIO owns. The bytes are copied into
        // the QByteArray here, before BIO_free() releases that buffer.
        QByteArray pem(data, size);
        BIO_free(bio);
        return pem;
    }
    // Returns the raw, detached signature. An Ed25519 signature is 64 bytes long, which is why the
    // buffer has that size and the "short" cases cut it to 63.
    QByteArray sign(const QByteArray &message) const {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        QByteArray signature(64, '\0');
        size_t length = size_t(signature.size());
        // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses
        // a digest chosen by the caller. For the same reason the message is signed in one
        // EVP_DigestSign() call instead of being fed in pieces.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()));
        EVP_MD_CTX_free(context);
        return signature;
    }

private:
    EVP_PKEY *key;
};

// With length false the answer does not announce its size, as progressFollowsTheLength() needs;
// with stall true it does not complete, which the time limit cases and the hanging downloads rely
// on.
FakeHttpServer::Response reply(int status, const QByteArray &body, bool length = true, bool stall = false) {
    return {status, body, {}, length, stall};
}

// Builds a manifest whose Linux digest belongs to the given package. Without a package it is the
// SHA-256 of empty input, still 64 hexadecimal digits, so the manifest parses, but no real package
// would match it.
QByteArray manifest(const QString &version, int build, int minBuild = 0, const QString &url = {},
                    const QByteArray &package = {}) {
    const QByteArray digest = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    // The address and the digest go in last and in one call. A package address contains "%2F", and
    // a later arg() would take its "%2" for a place marker and write the next value into the
    // address. The two-argument form replaces %4 and %5 in a single pass and does not look at
    // inserted text again.
    return QStringLiteral(
               R"({"version":"%1","linuxBuildNumber":%2,"minLinuxBuild":%3,"linuxPackageUrl":"%4",)"
               R"("linuxPackageSha256":"%5","windowsBuildNumber":1,"apkUrl":"x"})")
        .arg(version)
        .arg(build)
        .arg(minBuild)
        .arg(url, QString::fromLatin1(digest))
        .toUtf8();
}

} // namespace

// Answers every request 50 ms after it arrives, from a thread of its own, so that the answer can come
// while the main thread is busy.
class LateServer : public QThread {
public:
    // Written by the server thread before it releases the semaphore. Acquire "listening" before
    // reading it; until then the value may still be 0.
    quint16 port = 0;
    QSemaphore listening;

protected:
    // The server is created inside run() so that it and its sockets belong to this thread and are
    // served by the event loop started with exec(). Created in the constructor, they would belong
    // to the main thread and stand still while that thread sleeps.
    void run() override {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
        listening.release();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
            QTcpSocket *socket = server.nextPendingConnection();
            // A timer delays the answer without blocking the loop. The socket is its context, so
            // the answer is dropped if the socket is destroyed first.
            QTimer::singleShot(50, socket, [socket] {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                socket->disconnectFromHost();
            });
        });
        // Runs until quit() is called; only then does the server on this stack frame go away. The
        // owner has to call quit() and wait() before destroying the object.
        exec();
    }
};

// The service is a single instance shared by all cases, while the server, folder and records below
// are renewed for each one. Only the temporary directory and the signing key last for the whole
// run. The opener and the exit call are replaced by recorders, so a case can check that a package
// would be opened, or the program ended, without either happening.
class UpdaterTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp;
    // Renewed by init(); the service saves packages here, so anything found in it was put there by
    // the running case.
    QString downloads;
    // Held by pointer so that a case can destroy it in the middle of a download to make the
    // connection drop. After that, config(), packageUrl() and publish() must not be called until
    // init() makes a new one.
    std::unique_ptr<FakeHttpServer> server;
    std::unique_ptr<SigningKey> signer;
    // Paths handed to the opener, including those for which it then failed.
    QStringList opened;
    // Exit codes the service asked for. An empty list means the program would still be running.
    QList<int> exits;
    bool openerFails = false;

    UpdateService *service() { return UpdateService::instance(); }

    UpdateConfig config() const {
        UpdateConfig c;
        c.storageUrl = server->baseUrl();
        c.storageBucket = bucket;
        c.publicKeyPem = signer->publicPem();
        return c;
    }
    QString packageUrl() const { return server->baseUrl() + QString::fromLatin1(packagePath) + "?alt=media"; }
    // Returns when init() of the service has finished, including its first check, so the outcome
    // can be read on the next line. The preferences file, the local identity and the manifests
    // must be in place before.
    void startService() { runTask(service()->init(temp.filePath(QStringLiteral("prefs.conf")), config())); }
    // Lists files only, sorted by name, so expected lists have to be written in that order and
    // folders do not appear in them.
    QStringList downloadFolder() const { return QDir(downloads).entryList(QDir::Files, QDir::Name); }
    // A manifest as releases publish it: the body and its detached signature beside it.
    void publish(const QByteArray &path, const QByteArray &body) {
        // The signature covers the exact bytes of the body. Any change to a manifest has to be
        // made before it is passed in here, or it would be refused as unsigned.
        server->on(path, reply(200, body));
        server->on(path + ".sig", reply(200, signer->sign(body)));
    }

private slots:
    void initTestCase() {
        QVERIFY(temp.isValid());
        signer = std::make_unique<SigningKey>();
    }

    // QtTest runs this before every data row as well as before every plain case, so no row sees
    // requests, files or settings of the one before it.
    void init() {
        server = std::make_unique<FakeHttpServer>();
        // Function name and row tag together give each row a folder of its own, for example
        // "tmp-savedNamesno_extension" for the row "no extension".
        downloads =
            temp.filePath(QStringLiteral("tmp-%1").arg(QTest::currentTestFunction()) +
                          QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), '_'));
        QDir(downloads).removeRecursively();
        QDir().mkpath(downloads);
        // Removes a stored test builds switch, which would otherwise make the next case read the
        // test manifest too.
        QFile::remove(temp.filePath(QStringLiteral("prefs.conf")));
        opened.clear();
        exits.clear();
        openerFails = false;
        auto *s = service();
        // Comes before the setters, so that they work on a service free of the previous case's
        // state.
        s->resetForTests();
        s->setPlatform(UpdatePlatform::linux);
        // The version and build the cases are written around: 1.0.1 with a higher build than 18,
        // or any higher version, is an update.
        s->setLocalIdentity(LocalIdentity{QStringLiteral("1.0.1"), 18});
        s->setTemporaryFolder(downloads);
        // Long enough for the local server, yet a check that gets no answer ends soon.
        s->setManifestLimit(2s);
        // The path is noted before the failure is raised, so a case can tell an opener that failed
        // from one that was not called.
        s->setOpener([this](QString path) -> QCoro::Task<void> {
            opened << path;
            if (openerFails)
                throw std::runtime_error("there are some errors when open " + path.toStdString());
            // Makes the lambda a coroutine. The exception above therefore travels in the returned
            // task and appears when the service awaits it, not at the call itself.
            co_return;
        });
        s->setExit([this](int code) { exits << code; });
    }
    // QtTest calls this after a failed case too, so the shared service is reset even when a
    // comparison returned early.
    void cleanup() { service()->resetForTests(); }

    void manifestAndSignatureAddresses() {
        UpdateConfig c;
        c.storageUrl = QStringLiteral("https://firebasestorage.googleapis.com");
        c.storageBucket = QStringLiteral("orvane.appspot.com");
        QCOMPARE(c.versionJsonUrl().toString(QUrl::FullyEncoded),
                 QStringLiteral("https://firebasestorage.googleapis.com/v0/b/orvane.appspot.com/o/"
                                "releases%2Fsendwick%2Fversion.json?alt=media"));
        QCOMPARE(c.testVersionJsonUrl().toString(QUrl::FullyEncoded),
                 QStringLiteral("https://firebasestorage.googleapis.com/v0/b/orvane.appspot.com/o/"
                                "releases%2Fsendwick%2Ftest%2Fversion.json?alt=media"));
        const QUrl package = QUrl::fromEncoded("https://h/v0/b/b/o/releases%2Fsendwick%2Fx.deb?alt=media");
        // The suffix belongs to the object name, so it goes at the end of the path and before the
        // query. Appended to the whole address it would land behind "alt=media" and ask for the
        // package again.
        QCOMPARE(signatureUrl(package).toString(QUrl::FullyEncoded),
                 QStringLiteral("https://h/v0/b/b/o/releases%2Fsendwick%2Fx.deb.sig?alt=media"));
        QCOMPARE(signatureUrl(QUrl(QStringLiteral("http://127.0.0.1:8088/p/x.deb"))).toString(),
                 QStringLiteral("http://127.0.0.1:8088/p/x.deb.sig"));
    }

    void parsesManifests_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("build");
        QTest::addColumn<QString>("url");
        QTest::addColumn<qint64>("minBuild");
        QTest::addColumn<bool>("forPlatform");
        // Both platforms are present with different numbers, so a value read from the wrong
        // platform's key shows: Windows has build 19 and minimum 17, Linux build 21 and minimum
        // 20.
        const QByteArray full =
            R"({"version":"1.0.2","windowsBuildNumber":19,"windowsInstallerUrl":"https://w/s.exe",)"
            R"("minWindowsBuild":17,"linuxBuildNumber":21,"linuxPackageUrl":"https://l/s.deb",)"
            R"("minLinuxBuild":20,"apkUrl":"a","releaseNotes":"n","webBuildNumber":3})";
        QTest::newRow("windows keys")
            << full << true << true << "1.0.2" << 19ll << "https://w/s.exe" << 17ll << true;
        QTest::newRow("linux keys") << full << false << true << "1.0.2" << 21ll << "https://l/s.deb" << 20ll
                                    << true;
        // An empty object is a usable manifest on Windows and still counts as made for that
        // platform. On Linux the absence of its keys means there is no release for it, as the row
        // "no linux keys" shows.
        QTest::newRow("missing keys take defaults")
            << QByteArray("{}") << true << true << "" << 0ll << "" << 0ll << true;
        QTest::newRow("null takes the default")
            << QByteArray(
                   R"({"version":null,"windowsBuildNumber":null,"windowsInstallerUrl":null,"apkUrl":null})")
            << true << true << "" << 0ll << "" << 0ll << true;
        QTest::newRow("fraction cut off") << QByteArray(R"({"version":"1","windowsBuildNumber":19.9})")
                                          << true << true << "1" << 19ll << "" << 0ll << true;
        // An empty version is treated like an absent one, and androidVersion fills in for both.
        QTest::newRow("androidVersion when version is empty")
            << QByteArray(R"({"version":"","androidVersion":"1.0.3"})") << true << true << "1.0.3" << 0ll
            << "" << 0ll << true;
        QTest::newRow("androidVersion when version is missing")
            << QByteArray(R"({"androidVersion":"1.0.3"})") << true << true << "1.0.3" << 0ll << "" << 0ll
            << true;
        QTest::newRow("version wins over androidVersion")
            << QByteArray(R"({"version":"2.0","androidVersion":"1.0.3"})") << true << true << "2.0" << 0ll
            << "" << 0ll << true;
        QTest::newRow("no linux keys: no linux release")
            << QByteArray(R"({"version":"9.0","windowsBuildNumber":5})") << false << true << "9.0" << 0ll
            << "" << 0ll << false;
        // The limit of 1000000000 is itself allowed, and 1e9 is the same number in another
        // notation. One more, 1000000001, is refused in the rows below.
        QTest::newRow("builds at the limit")
            << QByteArray(R"({"version":"2","linuxBuildNumber":1000000000,"minLinuxBuild":1e9})") << false
            << true << "2" << 1000000000ll << "" << 1000000000ll << true;
        // Each of these refuses the whole manifest rather than the one field. That includes keys
        // the Linux side does not use, such as apkUrl or windowsInstallerSha256. The columns after
        // "usable" are fillers here, since parsesManifests() returns before reading them.
        for (
            const auto &[tag, body] : std::initializer_list<std::pair<const char *, QByteArray>>{
                {"build number as text", R"({"windowsBuildNumber":"19"})"},
                {"linux build as text", R"({"linuxBuildNumber":"19"})"},
                {"package url as number", R"({"linuxPackageUrl":5})"},
                {"other platform's key of the wrong type", R"({"apkUrl":5})"},
                {"version as number", R"({"version":1.2})"},
                {"android build as text", R"({"minAndroidBuild":"3"})"},
                {"array", "[1,2]"},
                // Build numbers no release has: malformed, not a demand to update.
                {"minimum build 1e308", R"({"linuxBuildNumber":21,"minLinuxBuild":1e308})"},
                {"minimum build past the limit", R"({"linuxBuildNumber":21,"minLinuxBuild":1000000001})"},
                {"build 1e10", R"({"linuxBuildNumber":1e10})"},
                {"negative build", R"({"linuxBuildNumber":-1})"},
                {"negative minimum", R"({"minLinuxBuild":-5})"},
                {"windows minimum 1e19", R"({"windowsBuildNumber":3,"minWindowsBuild":1e19})"},
                {"digest too short", R"({"linuxPackageSha256":"abc"})"},
                {"digest not hexadecimal",
                 R"({"linuxPackageSha256":"zz00000000000000000000000000000000000000000000000000000000000000"})"},
                {"digest as number", R"({"windowsInstallerSha256":5})"},
                {"not json", "<html>"},
                {"empty body", ""}})
            QTest::newRow(tag) << body << false << false << "" << 0ll << "" << 0ll << false;
    }
    void parsesManifests() {
        QFETCH(QByteArray, body);
        QFETCH(bool, windows);
        QFETCH(bool, usable);
        const auto info =
            RemoteVersionInfo::parse(body, windows ? UpdatePlatform::windows : UpdatePlatform::linux);
        QCOMPARE(info.has_value(), usable);
        // A refused manifest gives an empty optional, which must not be dereferenced below.
        if (!usable)
            return;
        QTEST(info->version, "version");
        QTEST(info->buildNumber, "build");
        QTEST(info->packageUrl, "url");
        QTEST(info->minBuild, "minBuild");
        QTEST(info->forPlatform, "forPlatform");
    }

    void readsThePackageDigest_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QByteArray>("digest");
        // The two platforms use different letters, so a digest taken from the other platform's key
        // would not match.
        const QByteArray hex(64, 'a');
        QTest::newRow("linux") << false << hex;
        QTest::newRow("windows") << true << QByteArray(64, 'b');
    }
    void readsThePackageDigest() {
        QFETCH(bool, windows);
        QFETCH(QByteArray, digest);
        // Upper case as some tools write it; kept in lower case, as digests are compared.
        const QByteArray body = "{\"linuxPackageSha256\":\"" + QByteArray(64, 'a').toUpper() +
                                "\",\"windowsInstallerSha256\":\"" + QByteArray(64, 'b') + "\"}";
        const auto info =
            RemoteVersionInfo::parse(body, windows ? UpdatePlatform::windows : UpdatePlatform::linux);
        QVERIFY(info);
        QCOMPARE(info->packageSha256, digest);
    }

    void comparesVersions_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::newRow("missing part is 0") << "1.2"
                                           << "1.2.0" << 0;
        QTest::newRow("numbers, not text") << "1.10"
                                           << "1.9" << 1;
        QTest::newRow("lower") << "1.0.1"
                               << "1.0.2" << -1;
        QTest::newRow("first difference decides") << "2.0"
                                                  << "1.99.99" << 1;
        // The parts are "1" and "3-beta"; the second is not a number as a whole and counts as 0,
        // so the version equals 1.0 and not 1.3.
        QTest::newRow("non-number part is 0") << "1.3-beta"
                                              << "1.0" << 0;
        // A build suffix spoils the part it is attached to, "4+1" becoming 0. It has to be split
        // off before versions are compared, which LocalIdentity::fromProductVersion() does.
        QTest::newRow("plus part is 0") << "4+1"
                                        << "0" << 0;
        QTest::newRow("empty part is 0") << "1..2"
                                         << "1.0.2" << 0;
        QTest::newRow("parts are trimmed") << " 2 . 1 "
                                           << "2.1" << 0;
        QTest::newRow("empty version") << ""
                                       << "0.0.0" << 0;
    }
    void comparesVersions() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(cmpSemver(a, b), expected);
        // Swapping the arguments has to turn the sign around, so each row covers both directions.
        QCOMPARE(cmpSemver(b, a), -expected);
    }

    void decidesUpdates_data() {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<qint64>("build");
        QTest::addColumn<qint64>("minBuild");
        QTest::addColumn<QString>("local");
        QTest::addColumn<qint64>("localBuild");
        QTest::addColumn<bool>("update");
        QTest::addColumn<bool>("forced");
        QTest::newRow("higher build") << "1.0.1" << 19ll << 0ll << "1.0.1" << 18ll << true << false;
        QTest::newRow("same build") << "1.0.1" << 18ll << 0ll << "1.0.1" << 18ll << false << false;
        // Builds count only between equal versions: 1.1.0 with build 1 is newer than 1.0.9 with
        // build 50.
        QTest::newRow("version before build") << "1.1.0" << 1ll << 0ll << "1.0.9" << 50ll << true << false;
        QTest::newRow("older release") << "1.0.0" << 99ll << 99ll << "1.0.1" << 18ll << false << false;
        // Forced means that there is an update and the local build lies below the minimum: 18 is
        // below 19. In the next row 19 is not, so the same release is merely offered.
        QTest::newRow("below minimum") << "1.0.1" << 20ll << 19ll << "1.0.1" << 18ll << true << true;
        QTest::newRow("at minimum") << "1.0.1" << 20ll << 19ll << "1.0.1" << 19ll << true << false;
        // The minimum of 30 is above the local build 20, but nothing newer exists to install, so
        // demanding an update would leave no way out.
        QTest::newRow("up to date never forced")
            << "1.0.1" << 20ll << 30ll << "1.0.1" << 20ll << false << false;
        // An empty local version compares as 0.0.0, so even 0.0.1 is newer.
        QTest::newRow("no local version") << "0.0.1" << 0ll << 0ll << "" << 0ll << true << false;
    }
    void decidesUpdates() {
        QFETCH(QString, remote);
        QFETCH(qint64, build);
        QFETCH(qint64, minBuild);
        QFETCH(QString, local);
        QFETCH(qint64, localBuild);
        QFETCH(bool, update);
        QFETCH(bool, forced);
        // One release is judged for both platforms. The decision has to be the same, and only the
        // status value that reports an update differs.
        const RemoteVersionInfo info{remote, build, QString(), minBuild, true, {}};
        const auto onLinux = compareRelease(info, {local, localBuild}, UpdatePlatform::linux);
        QCOMPARE(onLinux.status, update ? UpdateStatus::linuxUpdate : UpdateStatus::upToDate);
        QCOMPARE(onLinux.forced, forced);
        const auto onWindows = compareRelease(info, {local, localBuild}, UpdatePlatform::windows);
        QCOMPARE(onWindows.status, update ? UpdateStatus::windowsUpdate : UpdateStatus::upToDate);
    }

    void readsTheProgramVersion_data() {
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("build");
        QTest::newRow("version and build") << "1.0.1+18"
                                           << "1.0.1" << 18ll;
        QTest::newRow("no build") << "1.0.1"
                                  << "1.0.1" << 0ll;
        // A build that cannot be read becomes 0 and leaves the version intact. Any numbered build
        // of the same version then counts as newer.
        QTest::newRow("build not a number") << "1.0.1+x"
                                            << "1.0.1" << 0ll;
        QTest::newRow("empty build") << "1.0.1+"
                                     << "1.0.1" << 0ll;
    }
    void readsTheProgramVersion() {
        QFETCH(QString, product);
        const LocalIdentity local = LocalIdentity::fromProductVersion(product);
        QTEST(local.version, "version");
        QTEST(local.buildNumber, "build");
    }

    void picksTheNewest_data() {
        QTest::addColumn<QString>("stable");
        QTest::addColumn<qint64>("stableBuild");
        QTest::addColumn<QString>("test");
        QTest::addColumn<qint64>("testBuild");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tie goes to stable") << "1.0.1" << 18ll << "1.0.1" << 18ll << "stable";
        QTest::newRow("higher test version") << "1.0.1" << 18ll << "1.0.2" << 1ll << "test";
        QTest::newRow("same version, higher test build") << "1.0.1" << 18ll << "1.0.1" << 19ll << "test";
        QTest::newRow("lower test version") << "1.0.2" << 1ll << "1.0.1" << 99ll << "stable";
        QTest::newRow("no test manifest") << "1.0.1" << 18ll << "" << 0ll << "stable";
        QTest::newRow("no stable manifest") << "" << 0ll << "1.0.1" << 18ll << "test";
    }
    // The package address carries the name of the manifest it came from, so comparing it tells
    // which of the two was picked. An empty version in the table stands for a manifest that could
    // not be had.
    void picksTheNewest() {
        QFETCH(QString, stable);
        QFETCH(qint64, stableBuild);
        QFETCH(QString, test);
        QFETCH(qint64, testBuild);
        QFETCH(QString, expected);
        std::optional<RemoteVersionInfo> s, t;
        if (!stable.isEmpty())
            s = RemoteVersionInfo{stable, stableBuild, QStringLiteral("stable"), 0, true, {}};
        if (!test.isEmpty())
            t = RemoteVersionInfo{test, testBuild, QStringLiteral("test"), 0, true, {}};
        QCOMPARE(pickNewest(s, t)->packageUrl, expected);
        // A manifest without this desktop's keys never wins over one with them.
        if (s && t) {
            // Now the stable one has to win in every row that has both, even where the test
            // release is 1.0.2 against 1.0.1.
            t->forPlatform = false;
            QCOMPARE(pickNewest(s, t)->packageUrl, QStringLiteral("stable"));
        }
    }

    // Whole checks against a manifest server: what the running 1.0.1+18 (or the given build) concludes.
    void checksAgainstTheManifests_data() {
        QTest::addColumn<QByteArray>("stable"); // empty: answers 404
        QTest::addColumn<QByteArray>("test");
        QTest::addColumn<bool>("testBuilds");
        QTest::addColumn<qint64>("localBuild");
        QTest::addColumn<bool>("update");
        QTest::addColumn<bool>("forced");
        QTest::addColumn<bool>("isTestBuild");
        QTest::addColumn<QString>("latestUrl");
        QTest::newRow("higher build") << manifest("1.0.1", 19, 0, "s") << QByteArray() << false << 18ll
                                      << true << false << false << "s";
        QTest::newRow("same build") << manifest("1.0.1", 18, 0, "s") << QByteArray() << false << 18ll << false
                                    << false << false << "s";
        QTest::newRow("below minimum") << manifest("1.0.1", 20, 19, "s") << QByteArray() << false << 18ll
                                       << true << true << false << "s";
        QTest::newRow("at minimum and up to date") << manifest("1.0.1", 20, 19, "s") << QByteArray() << false
                                                   << 20ll << false << false << false << "s";
        // Build 25 is ahead of the published 18, so what is running did not come from the stable
        // feed.
        QTest::newRow("running a test build") << manifest("1.0.1", 18, 0, "s") << QByteArray() << false
                                              << 25ll << false << false << true << "s";
        QTest::newRow("test builds on, tie goes to stable")
            << manifest("1.0.1", 18, 0, "s") << manifest("1.0.1", 18, 0, "t") << true << 18ll << false
            << false << false << "s";
        QTest::newRow("test builds on, newer test release")
            << manifest("1.0.1", 18, 0, "s") << manifest("1.0.2", 1, 0, "t") << true << 18ll << true << false
            << false << "t";
        QTest::newRow("test builds off: test manifest not read")
            << manifest("1.0.1", 18, 0, "s") << manifest("1.0.2", 1, 0, "t") << false << 18ll << false
            << false << false << "s";
        // Without a stable manifest to measure against, 1.0.1+18 counts as a test build. In the
        // rows with stable at build 18 it does not.
        QTest::newRow("stable unreachable, test fetched")
            << QByteArray() << manifest("1.0.2", 1, 0, "t") << true << 18ll << true << false << true << "t";
        // Version 2.0.0 is higher than 1.0.1, but it has no Linux release. The manifest is still
        // kept as the latest one, with an empty address.
        QTest::newRow("no linux release in the manifest")
            << QByteArray(R"({"version":"2.0.0","windowsBuildNumber":1})") << QByteArray() << false << 18ll
            << false << false << false << "";
    }
    void checksAgainstTheManifests() {
        QFETCH(QByteArray, stable);
        QFETCH(QByteArray, test);
        QFETCH(bool, testBuilds);
        QFETCH(qint64, localBuild);
        if (!stable.isEmpty())
            publish(stablePath, stable);
        if (!test.isEmpty())
            publish(testPath, test);
        // The temporary QSettings writes the file when it is destroyed at the end of this
        // statement, so the value is stored before the service starts and reads it.
        QSettings(temp.filePath(QStringLiteral("prefs.conf")), QSettings::IniFormat)
            .setValue(UpdateService::prefsKey, testBuilds);
        // Has to be set before the start, because the check made there already compares against
        // it.
        service()->setLocalIdentity(LocalIdentity{QStringLiteral("1.0.1"), localBuild});
        startService();
        QCOMPARE(service()->testBuildsEnabled(), testBuilds);
        QTEST(service()->updateAvailable(), "update");
        if (service()->updateAvailable())
            QCOMPARE(service()->status(), UpdateStatus::linuxUpdate);
        QTEST(service()->forced(), "forced");
        QTEST(service()->isTestBuild(), "isTestBuild");
        QVERIFY(service()->latest());
        QTEST(service()->latest()->packageUrl, "latestUrl");
        // Compared in both directions: with test builds off the test manifest must not be
        // requested at all, and with them on it must be.
        bool askedForTest = false;
        for (const auto &req : server->requests)
            askedForTest |= req.path.startsWith(testPath);
        QCOMPARE(askedForTest, testBuilds);
    }

    // Only a manifest signed by the release key counts: anyone else who can answer for the feed could
    // otherwise offer an old package as the newest build or demand an update that was never published.
    void manifestsMustBeSigned_data() {
        QTest::addColumn<QString>("signature");
        QTest::newRow("unsigned") << "none";
        QTest::newRow("signed by another key") << "other key";
        QTest::newRow("signature of another manifest") << "other manifest";
        QTest::newRow("signature cut short") << "short";
        QTest::newRow("signature with a changed byte") << "changed";
    }
    void manifestsMustBeSigned() {
        QFETCH(QString, signature);
        // If it were accepted, this manifest would be a forced update: 1.0.2 is newer than 1.0.1,
        // and local build 18 is below the minimum of 50. Each assertion after the start would then
        // fail.
        const QByteArray body = manifest("1.0.2", 99, 50, packageUrl());
        server->on(stablePath, reply(200, body));
        QByteArray sig;
        if (signature == "other key")
            sig = SigningKey().sign(body);
        else if (signature == "other manifest")
            sig = signer->sign(manifest("1.0.0", 5, 0, packageUrl()));
        else if (signature == "short")
            sig = signer->sign(body).left(63);
        else if (signature == "changed") {
            sig = signer->sign(body);
            // Flips one bit and keeps the length at 64, so only the verification itself can notice
            // the change.
            sig[10] = char(sig[10] ^ 1);
        }
        // For "unsigned" nothing is registered, and the request for the signature finds no file.
        if (!sig.isEmpty())
            server->on(stablePath + ".sig", reply(200, sig));
        startService();
        QVERIFY(!service()->updateAvailable());
        QVERIFY(!service()->forced());
        QVERIFY(!service()->latest());
        // The refused manifest must not be usable through the update path either: no release is
        // known, and nothing is written to disk.
        runTask(service()->performUpdate());
        QCOMPARE(service()->errorMessage(), UpdateService::noReleaseMessage);
        QVERIFY(downloadFolder().isEmpty());
    }

    // A check that fetches nothing usable leaves the previous outcome.
    void failedChecksKeepThePreviousOutcome_data() {
        QTest::addColumn<FakeHttpServer::Response>("answer");
        QTest::newRow("server error") << reply(500, "oops");
        QTest::newRow("not found") << reply(404, "");
        QTest::newRow("wrong type") << reply(200, R"({"linuxBuildNumber":"99"})");
        QTest::newRow("not json") << reply(200, "<html>");
        // The answer stalls, so this row ends through the limit of 300 ms set before the second
        // check.
        QTest::newRow("no answer within the limit") << reply(200, "", true, true);
        QTest::newRow("minimum build beyond any release")
            << reply(200, R"({"version":"1.0.2","linuxBuildNumber":21,"minLinuxBuild":1e308})");
    }
    void failedChecksKeepThePreviousOutcome() {
        QFETCH(FakeHttpServer::Response, answer);
        // Build 20 with minimum 19 against local build 18 gives a forced update, the outcome that
        // has to survive the failed check.
        publish(stablePath, manifest("1.0.1", 20, 19, "s"));
        startService();
        QVERIFY(service()->updateAvailable() && service()->forced());
        server->on(stablePath, answer);
        // Signed, so that what is refused is the answer itself.
        server->on(stablePath + ".sig", reply(200, signer->sign(answer.body)));
        // Shortened only after the first check, which had the full two seconds to succeed.
        service()->setManifestLimit(300ms);
        // Created after the start, so it counts only signals of the second check. A failed check
        // must not announce a change.
        QSignalSpy statusSpy(service(), &UpdateService::statusChanged);
        runTask(service()->check());
        QVERIFY(service()->updateAvailable());
        QVERIFY(service()->forced());
        QCOMPARE(statusSpy.count(), 0);
    }

    void manifestFetchFailuresSayWhy_data() {
        QTest::addColumn<FakeHttpServer::Response>("answer");
        QTest::addColumn<QString>("message");
        QTest::newRow("status") << reply(503, "busy") << "version.json returned 503";
        QTest::newRow("time limit") << reply(200, "", true, true) << "version.json timed out";
        // 200 KiB of blanks against the limit of 64 KiB passed to fetchSmall().
        QTest::newRow("too large") << reply(200, QByteArray(200 * 1024, ' ')) << "version.json is too large";
    }
    void manifestFetchFailuresSayWhy() {
        QFETCH(FakeHttpServer::Response, answer);
        QFETCH(QString, message);
        server->on(stablePath, answer);
        QNetworkAccessManager network;
        try {
            // Calls the fetch directly, since a check by the service keeps its previous outcome
            // and does not show the reason. The name given last is what the messages begin with.
            // runTask() passes the exception on to the handler below.
            runTask(fetchSmall(&network, config().versionJsonUrl(), 300ms, 64 * 1024,
                               QStringLiteral("version.json")));
            // Without this line a fetch that throws nothing would skip the handler and the row
            // would pass.
            QFAIL("the fetch succeeded");
        } catch (const UpdateError &e) {
            QCOMPARE(e.message(), message);
        }
    }

    // The answer arrives while the program is busy past the fetch's limit, as at a slow start-up: the
    // fetch ends one way or the other, and nothing it left queued runs after it has gone.
    void fetchAnsweredWhileBusyPastItsLimit() {
        LateServer late;
        late.start();
        // Waits until the server listens; only then is the port known.
        late.listening.acquire();
        QNetworkAccessManager network;
        // Busy from just after the request has left until well past both the answer and the limit.
        QTimer::singleShot(20ms, this, [] { QThread::msleep(400); });
        // Which of the two is handled first is left open: a fetch that succeeds passes, and one
        // that fails must name the time limit.
        try {
            runTask(fetchSmall(&network,
                               QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(late.port)), 100ms,
                               64 * 1024, QStringLiteral("version.json")));
        } catch (const UpdateError &e) {
            QCOMPARE(e.message(), QStringLiteral("version.json timed out"));
        }
        // Gives the event loop time to run anything the finished fetch may have left queued, while
        // the network manager still exists.
        QTest::qWait(100);
        // The thread has to be stopped and joined before "late" goes out of scope, because
        // destroying a running QThread ends the program.
        late.quit();
        late.wait();
    }

    void withoutAStorageServiceNothingIsChecked() {
        UpdateConfig unconfigured;
        // The key is supplied so that the absent storage address alone makes the service
        // unconfigured.
        unconfigured.publicKeyPem = signer->publicPem();
        runTask(service()->init(temp.filePath(QStringLiteral("prefs.conf")), unconfigured));
        QVERIFY(!service()->configured());
        QVERIFY(!service()->periodicChecksRunning());
        runTask(service()->check());
        OrvaneSnackbarQueue queue;
        QObject screen;
        // A check asked for by hand answers with a message even here, whereas check() above ends
        // without one.
        runTask(service()->runUpdateCheck(&screen, &queue));
        QCOMPARE(queue.text(), UpdateService::notSetUpMessage);
        QVERIFY(server->requests.isEmpty());
    }

    void testBuildsSwitchIsStoredAndChecks() {
        publish(stablePath, manifest("1.0.1", 18, 0, "s"));
        publish(testPath, manifest("1.0.2", 1, 0, "t"));
        // The stable manifest equals the running 1.0.1+18, so there is no update until the test
        // manifest with 1.0.2 is taken into account.
        startService();
        QVERIFY(!service()->testBuildsEnabled());
        QVERIFY(!service()->updateAvailable());
        QVERIFY(service()->periodicChecksRunning());
        QCOMPARE(UpdateService::checkInterval, std::chrono::hours(4));
        // The task ends only after a new check, so the update from the test manifest is known on
        // the next lines.
        runTask(service()->setTestBuildsEnabled(true));
        QVERIFY(service()->testBuildsEnabled());
        QVERIFY(service()->updateAvailable());
        // Read through a QSettings object of its own, to see what was stored rather than what the
        // service remembers.
        QCOMPARE(QSettings(temp.filePath(QStringLiteral("prefs.conf")), QSettings::IniFormat)
                     .value(UpdateService::prefsKey)
                     .toBool(),
                 true);
        // Switching off checks again and withdraws the offer, since the stable release alone is no
        // update.
        runTask(service()->setTestBuildsEnabled(false));
        QVERIFY(!service()->updateAvailable());
        QCOMPARE(QSettings(temp.filePath(QStringLiteral("prefs.conf")), QSettings::IniFormat)
                     .value(UpdateService::prefsKey)
                     .toBool(),
                 false);
    }

    void manualCheckReportsItsOutcome_data() {
        QTest::addColumn<QByteArray>("first");  // manifest at start; empty: unreachable
        QTest::addColumn<QByteArray>("second"); // manifest at the manual check
        QTest::addColumn<QString>("outcome");
        QTest::newRow("update available")
            << QByteArray() << manifest("1.0.2", 1) << UpdateService::availableMessage;
        QTest::newRow("latest") << QByteArray() << manifest("1.0.1", 18) << UpdateService::latestMessage;
        // With nothing known about any release, the person is told that the program is up to date;
        // the failed fetch is not mentioned.
        QTest::newRow("no network, no earlier check")
            << QByteArray() << QByteArray() << UpdateService::latestMessage;
        // The second check fails, but the update found at the start is kept and reported again.
        QTest::newRow("no network, earlier update")
            << manifest("1.0.2", 1) << QByteArray() << UpdateService::availableMessage;
    }
    void manualCheckReportsItsOutcome() {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(QString, outcome);
        if (!first.isEmpty())
            publish(stablePath, first);
        startService();
        if (second.isEmpty())
            server->on(stablePath, reply(503, ""));
        else
            publish(stablePath, second);
        OrvaneSnackbarQueue queue;
        QStringList seen;
        // Every message is collected as it appears, because the outcome replaces the checking
        // message. Changes that leave the queue empty are passed over.
        connect(&queue, &OrvaneSnackbarQueue::currentChanged, &queue, [&] {
            if (queue.showing())
                seen << queue.text();
        });
        QObject screen;
        runTask(service()->runUpdateCheck(&screen, &queue));
        QCOMPARE(seen, (QStringList{UpdateService::checkingMessage, outcome}));
    }

    void manualCheckSaysNothingMoreWhenTheScreenHasGone() {
        publish(stablePath, manifest("1.0.2", 1));
        startService();
        OrvaneSnackbarQueue queue;
        auto *screen = new QObject;
        // The coroutine runs as far as its first wait, so the checking message is already up. The
        // screen is then deleted before the result arrives, and the service must notice that
        // instead of using the pointer.
        auto task = service()->runUpdateCheck(screen, &queue);
        delete screen;
        runTask(std::move(task));
        QCOMPARE(queue.text(), UpdateService::checkingMessage);
        // The outcome must not be queued behind the checking message either.
        QCOMPARE(queue.waitingCount(), 0);
    }

    void savedNames_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("saved");
        QTest::newRow("installer") << "sendwick-setup.exe"
                                   << "sendwick-setup_1714000000000.exe";
        QTest::newRow("package") << "sendwick-setup.deb"
                                 << "sendwick-setup_1714000000000.deb";
        QTest::newRow("no extension") << "sendwick"
                                      << "sendwick_1714000000000";
        // The number goes in before the last dot, but a dot at the very start does not begin an
        // extension, so here it is appended to the end.
        QTest::newRow("leading dot only") << ".setup"
                                          << ".setup_1714000000000";
    }
    void savedNames() {
        QFETCH(QString, base);
        QTEST(savedDownloadName(base, 1714000000000), "saved");
    }

    // The last name in "present" is the download to keep. Removed are the base name itself and its
    // numbered variants with the same extension; other prefixes, other extensions and signature
    // files stay.
    void staleDownloadsAreRemoved_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("installers") << "sendwick-setup.exe"
                                    << QStringList{"sendwick-setup_1.exe", "sendwick-setup.exe",
                                                   "sendwick-setup_old.txt", "other-setup_2.exe",
                                                   "sendwick-setup_9.exe"}
                                    << QStringList{"other-setup_2.exe", "sendwick-setup_9.exe",
                                                   "sendwick-setup_old.txt"};
        QTest::newRow("packages") << "sendwick-setup.deb"
                                  << QStringList{"sendwick-setup_1.deb", "sendwick-setup_1.exe",
                                                 "sendwick-setup.deb.sig", "sendwick-setup_9.deb"}
                                  << QStringList{"sendwick-setup.deb.sig", "sendwick-setup_1.exe",
                                                 "sendwick-setup_9.deb"};
    }
    void staleDownloadsAreRemoved() {
        QFETCH(QString, base);
        QFETCH(QStringList, present);
        for (const QString &name : present) {
            QFile file(QDir(downloads).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Its name fits the pattern of a stale installer, so only its being a folder keeps it.
        QDir(downloads).mkdir(QStringLiteral("sendwick-setup_5.exe")); // a folder is never touched
        deleteStaleDownloads(downloads, base, QDir(downloads).filePath(present.last()));
        QTEST(downloadFolder(), "left");
        QVERIFY(QFileInfo(QDir(downloads).filePath(QStringLiteral("sendwick-setup_5.exe"))).isDir());
    }

    void performUpdateOutcomes_data() {
        QTest::addColumn<QByteArray>("package");
        QTest::addColumn<int>("packageStatus");
        QTest::addColumn<QString>("signature"); // "good", "bad", "missing"
        QTest::addColumn<QString>(
            "named"); // the package the manifest's digest names: "this", "other", "none"
        QTest::addColumn<bool>("openerFails");
        QTest::addColumn<QString>("error"); // empty: installed
        QTest::addColumn<bool>("opens");
        QTest::addColumn<bool>("fileKept");
        // Begins like a Debian package and is a little over 300 KiB long.
        const QByteArray deb = QByteArray("!<arch>\n") + QByteArray(300 * 1024, 'x');
        const QString refused = QStringLiteral("Update failed: ") + TrustCheck::refusedMessage();
        const QString otherPackage = QStringLiteral("Update failed: ") + UpdateService::otherPackageMessage;
        QTest::newRow("good signature") << deb << 200 << "good"
                                        << "this" << false << "" << true << true;
        QTest::newRow("bad signature") << deb << 200 << "bad"
                                       << "this" << false << refused << false << false;
        QTest::newRow("missing signature") << deb << 200 << "missing"
                                           << "this" << false << refused << false << false;
        QTest::newRow("short signature") << deb << 200 << "short"
                                         << "this" << false << refused << false << false;
        // An older release's package, validly signed, served where this release's should be.
        QTest::newRow("signed package of another release")
            << deb << 200 << "good"
            << "other" << false << otherPackage << false << false;
        QTest::newRow("manifest names no digest") << deb << 200 << "good"
                                                  << "none" << false << otherPackage << false << false;
        // The digest in the manifest and the signature both belong to the empty package, so
        // neither can be the reason for the refusal; the empty file itself has to be noticed.
        QTest::newRow("empty download")
            << QByteArray() << 200 << "good"
            << "this" << false << "Update failed: The downloaded file was empty — please try again." << false
            << false;
        // The expected text stops before the path, which contains a number that differs on each
        // run. The package passed its checks and stays on disk, and the program does not exit.
        QTest::newRow("opener fails")
            << deb << 200 << "good"
            << "this" << true
            << "Update failed: Could not open the package (error): there are some errors "
               "when open "
            << true << true;
    }
    void performUpdateOutcomes() {
        QFETCH(QByteArray, package);
        QFETCH(int, packageStatus);
        QFETCH(QString, signature);
        QFETCH(QString, error);
        QFETCH(bool, opens);
        QFETCH(bool, fileKept);
        QFETCH(bool, openerFails);
        QFETCH(QString, named);
        // The fetched local hides the member of the same name, and the opener reads the member.
        this->openerFails = openerFails;
        // For "other" the manifest names the digest of different bytes while the server still
        // delivers "package" with a good signature, so only the comparison of digests can refuse
        // it.
        QByteArray body =
            manifest("1.0.2", 1, 0, packageUrl(), named == "other" ? QByteArray("!<arch>\nnewer") : package);
        // The key is cut out together with its comma, so the text stays valid JSON. This happens
        // before publish(), which signs the shortened body; the manifest is therefore accepted and
        // the update has to stop later, at the package.
        if (named == "none")
            body = QString::fromUtf8(body)
                       .remove(QRegularExpression(QStringLiteral("\"linuxPackageSha256\":\"[0-9a-f]*\",")))
                       .toUtf8();
        publish(stablePath, body);
        server->on(packagePath, reply(packageStatus, package));
        if (signature == "good")
            server->on(packagePath + ".sig", reply(200, signer->sign(package)));
        else if (signature == "bad")
            server->on(packagePath + ".sig", reply(200, SigningKey().sign(package)));
        else if (signature == "short")
            server->on(packagePath + ".sig", reply(200, signer->sign(package).left(63)));
        startService();
        QVERIFY(service()->updateAvailable());
        QList<double> progress;
        QObject scope; // the recording ends with this test
        // The lambda writes to a local list, while the service lives on after the test. With
        // "scope" as its context the connection ends when the function does.
        connect(service(), &UpdateService::downloadProgressChanged, &scope,
                [&] { progress << service()->downloadProgressValue(); });

        runTask(service()->performUpdate());

        QVERIFY2(error.isEmpty() ? service()->errorMessage().isEmpty()
                                 : service()->errorMessage().startsWith(error),
                 qPrintable(service()->errorMessage()));
        QCOMPARE(!opened.isEmpty(), opens);
        // The program exits, with code 0, only when the package was handed over. Any error leaves
        // it running.
        QCOMPARE(exits, error.isEmpty() ? QList<int>{0} : QList<int>{});
        QVERIFY(!service()->downloading());
        // Progress starts at 0 and goes back to -1, the value for no download running, after
        // failures as well as after success.
        QCOMPARE(progress.first(), 0.0);
        QCOMPARE(progress.last(), -1.0);
        const QStringList files = downloadFolder();
        QCOMPARE(files.size(), fileKept ? 1 : 0);
        if (fileKept) {
            // The saved name does not come from the package address, which ends in
            // sendwick_1.0.2.deb. It is the base name with a 13-digit number.
            QVERIFY(QRegularExpression(QStringLiteral("^sendwick-setup_\\d{13}\\.deb$"))
                        .match(files[0])
                        .hasMatch());
            QFile saved(QDir(downloads).filePath(files[0]));
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), package);
        }
        // value(0) gives an empty string for an empty list, so a lost file shows as a failed
        // comparison and not as a crash.
        if (opens)
            QCOMPARE(opened, QStringList{QDir(downloads).filePath(files.value(0))});
    }

    void updateRefusals_data() {
        QTest::addColumn<QByteArray>("manifestBody"); // empty: no manifest
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("error");
        QTest::newRow("no release loaded") << QByteArray() << true << UpdateService::noReleaseMessage;
        QTest::newRow("no package url")
            << manifest("1.0.2", 1) << true << "This release has no Linux package URL set.";
        // The address is refused before anything is fetched, so no local file can be opened by way
        // of a manifest.
        QTest::newRow("not a web address")
            << manifest("1.0.2", 1, 0, "file:///etc/passwd") << true
            << "Update failed: The release's package address is not a web address.";
        // Without a key no manifest can be verified, so none is fetched or acted on.
        QTest::newRow("no key in this build") << manifest("1.0.2", 1, 0, "http://127.0.0.1:9/x.deb") << false
                                              << UpdateService::noReleaseMessage;
    }
    void updateRefusals() {
        QFETCH(QByteArray, manifestBody);
        QFETCH(bool, withKey);
        if (!manifestBody.isEmpty())
            publish(stablePath, manifestBody);
        UpdateConfig c = config();
        if (!withKey)
            c.publicKeyPem.clear();
        // Started without a preferences file, since the switch plays no part here.
        runTask(service()->init(QString(), c));
        runTask(service()->performUpdate());
        QTEST(service()->errorMessage(), "error");
        QVERIFY(opened.isEmpty());
        QVERIFY(downloadFolder().isEmpty());
        // The manifest was published and signed, so the absence of any request shows that the
        // empty key stopped the check beforehand.
        if (!withKey)
            QVERIFY(server->requests.isEmpty());
    }

    void failedTransferSaysWhatTheClientSaw() {
        const QByteArray deb(1000, 'd');
        // The package itself is not on the server yet, so the first attempt fails after the
        // manifest was accepted.
        publish(stablePath, manifest("1.0.2", 1, 0, packageUrl(), deb));
        startService();
        runTask(service()->performUpdate());
        QVERIFY2(service()->errorMessage().startsWith(QStringLiteral("Update failed: ")),
                 qPrintable(service()->errorMessage()));
        // The prefix "Update failed: " has 15 characters, so more than 20 means that a reason
        // follows it.
        QVERIFY(service()->errorMessage().size() > 20);
        QVERIFY(opened.isEmpty());
        // "Retry" clears the message and starts afresh under a new name.
        server->on(packagePath, reply(200, deb));
        server->on(packagePath + ".sig", reply(200, signer->sign(deb)));
        QSignalSpy errors(service(), &UpdateService::errorMessageChanged);
        runTask(service()->performUpdate());
        QVERIFY(service()->errorMessage().isEmpty());
        // Counts both attempts: the failed one did not reach the opener and left no file behind.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(downloadFolder().size(), 1);
    }

    // Nothing of a failed download stays on disk: not an error page, not a part of a package.
    void failedDownloadsLeaveNoFile_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("not found") << "404";
        QTest::newRow("server error") << "500";
        QTest::newRow("announced beyond the limit") << "announced";
        QTest::newRow("endless beyond the limit") << "endless";
        QTest::newRow("connection lost midway") << "partial";
    }
    void failedDownloadsLeaveNoFile() {
        QFETCH(QString, answer);
        const QByteArray deb(4096, 'd');
        publish(stablePath, manifest("1.0.2", 1, 0, packageUrl(), deb));
        // The signature is valid in every row, so each failure has to come from the download of
        // the package itself.
        server->on(packagePath + ".sig", reply(200, signer->sign(deb)));
        if (answer == "404")
            server->on(packagePath, reply(404, "<html><body>No such object</body></html>"));
        else if (answer == "500")
            server->on(packagePath, reply(500, QByteArray(20000, 'e')));
        else if (answer == "announced") {
            server->on(packagePath, reply(200, QByteArray(1000, 'd')));
            // Announces 3 GiB while the body has only 1000 bytes. The announced length is above
            // the limit before much has arrived.
            server->claimLength(packagePath, qint64(3) << 30);
        } else if (answer == "endless") {
            server->on(packagePath, reply(200, QByteArray(), false));
            // The body repeats and no length is announced, so the limit can be noticed only by
            // counting the bytes received.
            server->repeatBody(packagePath, QByteArray(64 * 1024, 'd'));
        } else {
            server->on(packagePath, reply(200, deb.left(1000)));
            // Announces 4096 bytes and delivers 1000, so the transfer ends short of what was
            // promised.
            server->claimLength(packagePath, deb.size());
        }
        // Lowered to 1 MiB so that the endless answer reaches the limit quickly.
        service()->setPackageLimit(1024 * 1024);
        startService();
        runTask(service()->performUpdate());
        QVERIFY2(service()->errorMessage().startsWith(QStringLiteral("Update failed: ")),
                 qPrintable(service()->errorMessage()));
        QVERIFY(opened.isEmpty());
        QCOMPARE(downloadFolder(), QStringList());
    }

    void progressFollowsTheLength_data() {
        QTest::addColumn<bool>("length");
        QTest::newRow("with length") << true;
        QTest::newRow("without length") << false;
    }
    void progressFollowsTheLength() {
        QFETCH(bool, length);
        const QByteArray deb(2 * 1024 * 1024, 'p');
        publish(stablePath, manifest("1.0.2", 1, 0, packageUrl(), deb));
        server->on(packagePath, reply(200, deb, length));
        server->on(packagePath + ".sig", reply(200, signer->sign(deb)));
        startService();
        QList<double> progress;
        QObject scope; // the recording ends with this test
        connect(service(), &UpdateService::downloadProgressChanged, &scope,
                [&] { progress << service()->downloadProgressValue(); });
        runTask(service()->performUpdate());
        QVERIFY(service()->errorMessage().isEmpty());
        QCOMPARE(progress.last(), -1.0);
        // The final -1 is taken off first, since it would spoil the check below that progress
        // never goes back.
        progress.removeLast();
        if (length) {
            QCOMPARE(progress.last(), 1.0);
            QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        } else {
            // Nothing between the start and the end.
            QCOMPARE(progress.first(), 0.0);
            // Without an announced length there is no fraction to compute, so only the values for
            // start and end may appear.
            QVERIFY(std::none_of(progress.begin(), progress.end(), [](double p) { return p > 0 && p < 1; }));
        }
    }

    void percentagesRoundHalvesAwayFromZero_data() {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("text");
        QTest::newRow("half") << 0.5 << "50%";
        QTest::newRow("tiny") << 0.004 << "0%";
        // 0.125 is exact in binary, so this is a true half: 12.5 becomes 13, where rounding halves
        // to the even number would give 12.
        QTest::newRow("half a percent up") << 0.125 << "13%";
        QTest::newRow("start") << 0.0 << "0%";
        QTest::newRow("end") << 1.0 << "100%";
        QTest::newRow("nearly done") << 0.999 << "100%";
    }
    void percentagesRoundHalvesAwayFromZero() {
        QFETCH(double, fraction);
        QTEST(UpdateBannerModel::percent(fraction), "text");
    }

    void bannerFollowsTheService() {
        // Created before the service starts, so what it shows later has to come from the service's
        // signals.
        UpdateBannerModel banner;
        QVERIFY(!banner.barShown());
        publish(stablePath, manifest("1.0.2", 1, 0, packageUrl()));
        server->on(packagePath, reply(200, "", true, true)); // the download hangs
        startService();
        QVERIFY(banner.barShown());
        QCOMPARE(banner.message(), UpdateBannerModel::availableText);
        QCOMPARE(banner.colour(), QColor(0xFF1565C0));
        QCOMPARE(banner.iconName(), QStringLiteral("system_update"));
        QCOMPARE(banner.actionLabel(), QStringLiteral("Update"));

        // Not awaited: the call returns at its first wait, with the download already marked as
        // running, so the banner can be examined in that state.
        auto download = service()->performUpdate();
        QVERIFY(banner.downloading());
        QCOMPARE(banner.actionLabel(), QString());
        QCOMPARE(banner.percentText(), QStringLiteral("0%"));
        // No second download from the bar while one runs.
        banner.update();
        // Gives a second request, if the bar had started one, time to reach the server. The prefix
        // would match a request for the signature too, so exactly one means that only the package
        // was asked for.
        QTest::qWait(200);
        QCOMPARE(
            std::count_if(server->requests.begin(), server->requests.end(),
                          [](const FakeHttpServer::Request &r) { return r.path.startsWith(packagePath); }),
            1);

        server.reset(); // the connection drops: the download fails
        runTask(std::move(download));
        QVERIFY(banner.hasError());
        QVERIFY(banner.message().startsWith(QStringLiteral("Update failed: ")));
        QCOMPARE(banner.colour(), QColor(0xFFC62828));
        QCOMPARE(banner.iconName(), QStringLiteral("error"));
        QCOMPARE(banner.actionLabel(), QStringLiteral("Retry"));
    }

    void forcedUpdateOpensTheDialogOnce() {
        UpdateBannerModel banner;
        QSignalSpy opens(&banner, &UpdateBannerModel::openForcedDialog);
        publish(stablePath, manifest("1.0.2", 20, 19));
        startService();
        QVERIFY(service()->forced());
        // A forced update is shown by the dialog, which takes the place of the bar.
        QVERIFY(!banner.barShown());
        QTRY_COMPARE(opens.count(), 1);
        QVERIFY(banner.dialogShowing());
        // Repeated signals and further checks with the same result must not open a second dialog
        // over the first. The wait afterwards leaves time for one that is opened late.
        for (int i = 0; i < 3; ++i) {
            emit service()->forcedChanged();
            emit service()->statusChanged();
            runTask(service()->check());
        }
        QTest::qWait(50);
        QCOMPARE(opens.count(), 1);
        // Once the model hears that the dialog was closed, the next signal opens it again, because
        // the update is still required. Whoever shows the dialog has to report its closing, or it
        // would not come back.
        banner.dialogClosed();
        emit service()->forcedChanged();
        QTRY_COMPARE(opens.count(), 2);
    }

    // A required update that fails says why and lets the person retry or quit, rather than holding
    // them in front of a dialog that can neither be left nor succeed.
    void failedRequiredUpdateOffersRetryAndQuit() {
        const QByteArray deb(4096, 'd');
        publish(stablePath, manifest("1.0.2", 20, 19, packageUrl(), deb));
        server->on(packagePath, reply(200, deb));
        server->on(packagePath + ".sig", reply(200, signer->sign(deb)));
        // The download and its checks succeed and only opening the package fails, so the error
        // appears at the last step.
        openerFails = true;
        UpdateBannerModel banner;
        startService();
        QTRY_VERIFY(banner.dialogShowing());
        QCOMPARE(banner.dialogError(), QString());
        QCOMPARE(banner.actionLabel(), QStringLiteral("Update"));
        QVERIFY(!banner.quitOffered());
        // quit() has no effect until quitting is offered, which takes a failed attempt.
        banner.quit();
        QVERIFY(exits.isEmpty());

        runTask(service()->performUpdate());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(banner.dialogError(), QStringLiteral("Update failed: Could not open the package (error): "
                                                      "there are some errors when open ") +
                                           opened[0]);
        QCOMPARE(banner.actionLabel(), QStringLiteral("Retry"));
        QVERIFY(banner.quitOffered());
        QCOMPARE(UpdateBannerModel::quitLabel, QStringLiteral("Quit"));
        QVERIFY(banner.dialogShowing());
        banner.quit();
        QCOMPARE(exits, QList<int>{0});

        // "Retry" runs the whole update again; while it runs there is nothing to press.
        server->on(packagePath, reply(200, "", true, true));
        // Starting again clears the error at once, before the download has brought anything, and
        // takes back the offer to quit.
        auto retry = service()->performUpdate();
        QCOMPARE(banner.dialogError(), QString());
        QCOMPARE(banner.actionLabel(), QString());
        QVERIFY(!banner.quitOffered());
        QCOMPARE(banner.dialogProgressText(), QStringLiteral("Downloading… 0%"));
        // Dropping the connection makes the retry fail too, after which both choices have to come
        // back.
        server.reset();
        runTask(std::move(retry));
        QVERIFY(banner.quitOffered());
        QCOMPARE(banner.actionLabel(), QStringLiteral("Retry"));
    }

    void versionTapsUnlockTheSwitch() {
        OrvaneSnackbarQueue queue;
        TestBuildToggleModel toggle;
        toggle.setMessages(&queue);
        toggle.setVersionSource([]() -> QCoro::Task<QString> { co_return QStringLiteral("1.0.1+18"); });
        QSignalSpy unlockedByTaps(&toggle, &TestBuildToggleModel::unlockedByTaps);
        toggle.start();
        QTRY_COMPARE(toggle.versionLabel(), QStringLiteral("Version 1.0.1 (Build 18)"));
        // The first two taps show nothing, the third and fourth count down, and the fifth unlocks
        // the switch. The sixth finds it unlocked and leaves the message as it is.
        const QStringList expected = {QString(),
                                      QString(),
                                      QStringLiteral("2 more taps…"),
                                      QStringLiteral("1 more tap…"),
                                      TestBuildToggleModel::unlockedMessage,
                                      TestBuildToggleModel::unlockedMessage};
        for (int tap = 0; tap < expected.size(); ++tap) {
            toggle.versionTap();
            QCOMPARE(queue.showing() ? queue.text() : QString(), expected[tap]);
            // The index starts at 0, so 4 is the fifth tap.
            QCOMPARE(toggle.unlocked(), tap >= 4);
        }
        // The sixth tap was neither counted nor announced a second time.
        QCOMPARE(toggle.taps(), 5);
        QCOMPARE(unlockedByTaps.count(), 1);
    }

    void switchShowsAtOnceWhenTestBuildsAreOn() {
        runTask(service()->init(QString(), UpdateConfig{}));
        // The stored switch is on before the model starts, so the model must show it without any
        // taps; hiding it would leave no way to turn it off.
        runTask(service()->setTestBuildsEnabled(true));
        OrvaneSnackbarQueue queue;
        TestBuildToggleModel toggle;
        toggle.setMessages(&queue);
        // Without co_return this lambda is an ordinary function, so the exception comes out of the
        // call itself and not out of an awaited task. The label then stays without a number.
        toggle.setVersionSource([]() -> QCoro::Task<QString> { throw std::runtime_error("no version"); });
        toggle.start();
        QVERIFY(toggle.unlocked());
        QTRY_COMPARE(toggle.versionLabel(), QStringLiteral("Version"));
        toggle.versionTap();
        // Taps on an unlocked switch are not counted and bring up no message.
        QCOMPARE(toggle.taps(), 0);
        QVERIFY(!queue.showing());
    }

    void unreadableVersionStillCountsTaps() {
        OrvaneSnackbarQueue queue;
        TestBuildToggleModel toggle;
        toggle.setMessages(&queue);
        toggle.setVersionSource([]() -> QCoro::Task<QString> { co_return QString(); });
        // Before the start the label shows an ellipsis for a version not read yet; an empty result
        // then leaves the bare word.
        QCOMPARE(toggle.versionLabel(), QStringLiteral("Version …"));
        toggle.start();
        QTRY_COMPARE(toggle.versionLabel(), QStringLiteral("Version"));
        for (int i = 0; i < 3; ++i)
            toggle.versionTap();
        // Five taps are needed and three were made, so a version that could not be read does not
        // stop the counting.
        QCOMPARE(queue.text(), QStringLiteral("2 more taps…"));
    }
};

// Creates the application object whose event loop the timers, network requests and coroutines
// depend on. The class is declared in this source file, so moc's output is included after it,
// where the class is already known.
QTEST_MAIN(UpdaterTest)
#include "test_updater.moc"
