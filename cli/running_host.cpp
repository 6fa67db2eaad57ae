#include "running_host.h"

#include <QDir>
#include <QFile>

RunningHost::RunningHost(const QString &settingsFolder) : lock(lockPath(settingsFolder)) {
    // A lock is stale only when its process is gone, never because it is old: the host runs for months.
    lock.setStaleLockTime(0);
}

QString RunningHost::lockPath(const QString &settingsFolder) {
    return QDir(settingsFolder).filePath(QStringLiteral("headless.lock"));
}

bool RunningHost::claim(qint64 &holder) {
    QDir().mkpath(QFileInfo(lock.fileName()).absolutePath());
    if (lock.tryLock(0))
        return true;
    QString host, application;
    holder = 0;
    lock.getLockInfo(&holder, &host, &application);
    return false;
}

std::optional<qint64> RunningHost::find(const QString &settingsFolder) {
    QLockFile probe(lockPath(settingsFolder));
    probe.setStaleLockTime(0);
    qint64 pid = 0;
    QString host, application;
    if (!probe.getLockInfo(&pid, &host, &application) || pid <= 0)
        return std::nullopt;
    // A lock left by a process that died names an id that may since belong to something else.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("sendwick"))
        return std::nullopt;
    return pid;
}
