/*
 * Makes the surroundings tests run in: files with chosen content and times, a settings store in a
 * given folder and, on Linux, a folder that refuses deletion and a network of its own. The Linux
 * helpers work on the calling thread's namespaces, which threads started later inherit, so they
 * belong before such threads exist. They answer false where the system refuses.
 */
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

void writeFile(const QString &path, const QByteArray &data, std::optional<QDateTime> modified) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
    file.close();
    // The time is set through a second opening, after the close has flushed the data, as a later
    // write would replace it. ReadWrite keeps the content that WriteOnly would truncate.
    if (modified)
        QVERIFY(file.open(QIODevice::ReadWrite) &&
                file.setFileTime(*modified, QFileDevice::FileModificationTime));
}

std::unique_ptr<SettingsService> makeTestSettings(const QString &configDir) {
    SettingsService::Options options{configDir, SecretStore::Backend::file};
    // A computer without a name, so that what tests see does not depend on the machine they run on.
    options.computerName = [] { return QString(); };
    return runTask(SettingsService::create(options));
}

#ifdef __linux__

bool makeUndeletable(const QString &dir) {
    const QByteArray path = QFile::encodeName(dir);
    if (geteuid() != 0)
        return chmod(path.constData(), 0555) == 0;
    // Root passes over permission bits, so it needs a mount. Making the tree private first keeps
    // that mount from spreading to the rest of the system.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // A bind mount ignores the read-only flag when it is created; only the remount applies it.
    return mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

void restoreDeletable(const QString &dir) {
    const QByteArray path = QFile::encodeName(dir);
    if (geteuid() != 0)
        chmod(path.constData(), 0755);
    else
        umount2(path.constData(), MNT_DETACH);
}

namespace {
bool succeeds(const QStringList &args) {
    QProcess p;
    p.start(args.first(), args.mid(1));
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
} // namespace

bool enterPrivateNetwork(const QString &lanAddress) {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    // Loopback starts down in a new namespace, and a veth end has a carrier only while its peer is
    // up too.
    return succeeds({"ip", "link", "set", "lo", "up"}) &&
           succeeds({"ip", "link", "add", "swlan0", "type", "veth", "peer", "name", "swlan1"}) &&
           succeeds({"ip", "addr", "add", lanAddress + "/24", "dev", "swlan0"}) &&
           succeeds({"ip", "link", "set", "swlan0", "up"}) && succeeds({"ip", "link", "set", "swlan1", "up"});
}

#else

// Neither a folder that refuses its owner nor a private network can be had here without help from
// outside the test; the tests that need them are skipped.
bool makeUndeletable(const QString &) {
    return false;
}

void restoreDeletable(const QString &) {}

bool enterPrivateNetwork(const QString &) {
    return false;
}

#endif

QStringList contents(const FileIndex &index) {
    QStringList lines;
    for (const SharedFile &file : index.files())
        lines.append(QStringLiteral("%1 %2 %3 %4 %5")
                         .arg(file.path, file.id, file.absolutePath)
                         .arg(file.size)
                         .arg(file.modified.micros));
    return lines;
}
