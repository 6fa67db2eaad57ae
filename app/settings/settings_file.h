#pragma once

#include <QSettings>
#include <QString>
#include <QtGlobal>
#include <optional>

// Writes of a preference file, checked. QSettings only reports that a write failed, and keeps reporting
// its first failure for good; these tell why a write failed and whether a later one worked.

// What tells whether a settings file was replaced: its identity (inode; the size on Windows) and its
// modification time in nanoseconds. All zero when the file is missing.
struct SettingsFileStamp {
    quint64 identity = 0;
    qint64 modifiedNs = 0;
    static SettingsFileStamp of(const QString &path);
    friend bool operator==(const SettingsFileStamp &, const SettingsFileStamp &) = default;
};

// Why writing `file` fails, found by trying the same write (read-only, disk full, ...).
QString settingsWriteFailureReason(const QString &file);

// Writes `file` now; returns why that failed, or nothing when it worked. After a failure, a write is known
// to have worked when it replaced the file (QSettings writes a new file and renames it over the old one).
// Without `mustWrite` no change is known to be waiting, so a file left as it was is no failure either.
std::optional<QString> writeSettingsFile(QSettings &file, bool mustWrite = true);
