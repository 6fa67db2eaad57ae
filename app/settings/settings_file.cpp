/*
 * Checks whether a `QSettings` write reached the disk and finds the reason when it did not.
 * `writeSettingsFile` stamps the file, syncs it, and compares stamps when an earlier error makes
 * the status useless; only a failure leads to the trial write.
 */
#include "settings_file.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>

QString settingsWriteFailureReason(const QString &file) {
    // The trial goes to a temporary file that is cancelled below, so the settings stay untouched.
    // Flushing 4096 bytes makes a full disk show up.
    QSaveFile probe(file);
    QString reason;
    if (!probe.open(QIODevice::WriteOnly))
        reason = probe.errorString();
    else if (probe.write(QByteArray(4096, ' ')) < 0 || !probe.flush())
        reason = probe.errorString();
    probe.cancelWriting();
    return reason.isEmpty() ? QStringLiteral("the file could not be written") : reason;
}

SettingsFileStamp SettingsFileStamp::of(const QString &path) {
#ifdef Q_OS_WIN
    // No inode numbers on Windows: the size stands in for them, the write time has 100 ns steps.
    std::error_code error;
    const std::filesystem::path file(path.toStdWString());
    const auto written = std::filesystem::last_write_time(file, error);
    const auto size = error ? 0 : std::filesystem::file_size(file, error);
    if (error)
        return {};
    return {quint64(size),
            qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count())};
#else
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    // Widening before multiplying avoids overflow; 5 s and 7 ns give 5000000007.
    return {quint64(st.st_ino), qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
#endif
}

std::optional<QString> writeSettingsFile(QSettings &file, bool mustWrite) {
    const bool failedBefore = file.status() != QSettings::NoError;
    // Must be taken before `sync`, which may replace the file.
    const SettingsFileStamp before = SettingsFileStamp::of(file.fileName());
    file.sync();
    if (file.status() == QSettings::NoError || (failedBefore && !mustWrite))
        return std::nullopt;
    if (failedBefore && !(SettingsFileStamp::of(file.fileName()) == before))
        return std::nullopt;
    return settingsWriteFailureReason(file.fileName());
}
