#include "test_support.h"

#include <QFile>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<SettingsService> makeTestSettings(const QString &configDir) {
    return runTask(SettingsService::create({configDir, SecretStore::Backend::file}));
}

bool makeUndeletable(const QString &dir) {
    const QByteArray path = QFile::encodeName(dir);
    if (geteuid() != 0)
        return chmod(path.constData(), 0555) == 0;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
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
