// The whole update path against a real web server: nginx serving a release folder the way the README
// describes, packages signed with the openssl command line the way releases are.
#include "test_support.h"
#include "trust_check.h"
#include "update_service.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {
// Used in the nginx location, the package link and the service's config; the three must agree or
// the service's requests miss the served folder.
const QString bucket = QStringLiteral("sendwick-releases");

// True just for a program that started, ended by itself within 30 seconds and returned 0. The exit
// status is checked before the code because a crashed process has no meaningful exit code.
bool run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Creates missing parent folders and replaces an existing file. The file is closed on return, so
// openssl and nginx read complete contents afterwards.
bool write(const QString &path, const QByteArray &data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Port 0 lets the system choose. The probe closes on return, which frees the number for nginx to
// bind.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
} // namespace

// One nginx process and one temporary folder serve the whole run: initTestCase makes the keys and
// starts the server, the test changes the files being served, cleanupTestCase stops the server.
class UpdateFeedTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QProcess nginx;
    QString base;
    // Paths handed to the opener. The list is not cleared between updates, so a size that stays at
    // 1 shows that a later update opened nothing.
    QStringList opened;
    QList<int> exits;

    // Where a served file lies on disk; the nginx alias maps the link's object path onto this
    // folder.
    QString feed(const QString &path) const {
        return dir.filePath(QStringLiteral("feed/releases/sendwick/") + path);
    }
    // The single arg() fills %1, the lowest marker, and leaves the two %2F escapes alone; another
    // arg() would replace them. nginx decodes %2F to a slash before matching, so the link ends at
    // releases/sendwick/sendwick_1.0.2.deb under feed/.
    QString packageUrl() const {
        return base +
               QStringLiteral("/v0/b/%1/o/releases%2Fsendwick%2Fsendwick_1.0.2.deb?alt=media").arg(bucket);
    }
    // Puts the signature beside the file as .sig, replacing an earlier one. Ed25519 signs the
    // message itself, not a digest, hence -rawin.
    bool sign(const QString &key, const QString &file) {
        return run(QStringLiteral("openssl"), {"pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", file,
                                               "-out", file + QStringLiteral(".sig")});
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("nginx"), {"/usr/sbin", "/usr/bin"}).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("nginx and openssl are needed for the release feed");
        QVERIFY(dir.isValid());
        // The release key is made for this run.
        QVERIFY(run(QStringLiteral("openssl"),
                    {"genpkey", "-algorithm", "ed25519", "-out", dir.filePath("key.pem")}));
        QVERIFY(run(QStringLiteral("openssl"), {"pkey", "-in", dir.filePath("key.pem"), "-pubout", "-out",
                                                dir.filePath("key.pub.pem")}));
        // A valid key that the service is never told about, for the package signed by somebody
        // else.
        QVERIFY(run(QStringLiteral("openssl"),
                    {"genpkey", "-algorithm", "ed25519", "-out", dir.filePath("other.pem")}));

        const quint16 port = freePort();
        base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        QDir().mkpath(dir.filePath(QStringLiteral("nginx")));
        // With master_process and daemon off, the process started here is the server itself, so
        // terminate() reaches it. Log, pid and temporary paths stay in the test's folder, so no
        // system folder has to be writable.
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
        // waitForStarted() says just that the process runs, not that it accepts connections, so
        // the port is tried until one succeeds.
        const auto listening = [port] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        };
        QTRY_VERIFY_WITH_TIMEOUT(listening(), 10000);
    }

    void cleanupTestCase() {
        // Cleanup also runs after a skipped or failed initTestCase, when nginx may never have been
        // started.
        if (nginx.state() != QProcess::NotRunning) {
            nginx.terminate();
            nginx.waitForFinished(5000);
        }
        UpdateService::instance()->resetForTests();
    }

    void signedPackageIsVerifiedAndOpenedAnUnsignedOneIsNot() {
        QByteArray package("!<arch>\n");
        for (int i = 0; i < 20000; ++i)
            package += QByteArray::number(i * 7919) + '\n';
        QVERIFY(write(feed(QStringLiteral("sendwick_1.0.2.deb")), package));
        QVERIFY(sign(dir.filePath(QStringLiteral("key.pem")), feed(QStringLiteral("sendwick_1.0.2.deb"))));
        // The link goes in with the last arg() call, so its %2F escapes are not taken for markers.
        QVERIFY(write(feed(QStringLiteral("version.json")),
                      QStringLiteral(R"({"version":"1.0.2","windowsBuildNumber":1,"linuxBuildNumber":1,)"
                                     R"("linuxPackageUrl":"%1","minLinuxBuild":0})")
                          .arg(packageUrl())
                          .toUtf8()));

        auto *service = UpdateService::instance();
        service->resetForTests();
        service->setPlatform(UpdatePlatform::linux);
        // Older than the 1.0.2 in the feed, so init() has an update to find.
        service->setLocalIdentity(LocalIdentity{QStringLiteral("1.0.1"), 18});
        const QString downloads = dir.filePath(QStringLiteral("tmp"));
        QDir().mkpath(downloads);
        service->setTemporaryFolder(downloads);
        // Records the path instead of launching an installer; the exit hook below likewise keeps
        // the test process alive.
        service->setOpener([this](QString path) -> QCoro::Task<void> {
            opened << path;
            co_return;
        });
        service->setExit([this](int code) { exits << code; });

        UpdateConfig config;
        config.storageUrl = base;
        config.storageBucket = bucket;
        QFile key(dir.filePath(QStringLiteral("key.pub.pem")));
        QVERIFY(key.open(QIODevice::ReadOnly));
        config.publicKeyPem = key.readAll();
        runTask(service->init(QString(), config));
        QVERIFY(service->updateAvailable());
        QCOMPARE(service->latest()->packageUrl, packageUrl());

        runTask(service->performUpdate());
        QCOMPARE(service->errorMessage(), QString());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(exits, QList<int>{0});
        // Compares the file that was opened with the bytes that were served, so a cut or altered
        // download would show.
        QFile saved(opened[0]);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), package);

        // Signed by somebody else: deleted, never opened.
        QVERIFY(sign(dir.filePath(QStringLiteral("other.pem")), feed(QStringLiteral("sendwick_1.0.2.deb"))));
        runTask(service->performUpdate());
        QCOMPARE(service->errorMessage(), QStringLiteral("Update failed: ") + TrustCheck::refusedMessage());
        QCOMPARE(opened.size(), 1);
        // An empty folder means that the package saved by the first, accepted update is gone as
        // well.
        QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList());

        // No signature at all.
        QVERIFY(QFile::remove(feed(QStringLiteral("sendwick_1.0.2.deb.sig"))));
        runTask(service->performUpdate());
        QCOMPARE(service->errorMessage(), QStringLiteral("Update failed: ") + TrustCheck::refusedMessage());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList());
    }
};

QTEST_MAIN(UpdateFeedTest)
#include "test_update_feed.moc"
