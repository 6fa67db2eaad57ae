#pragma once

#include <QString>
#include <QtGlobal>

// QSettings only reports that a write failed; trying the same write tells why (read-only, disk full, ...).
QString orvaneWriteFailureReason(const QString &file);

// What tells whether a settings file was replaced: its identity (inode; the size on Windows) and its
// modification time in nanoseconds. All zero when the file is missing.
struct OrvaneFileStamp {
    quint64 identity = 0;
    qint64 modifiedNs = 0;
    static OrvaneFileStamp of(const QString &path);
    friend bool operator==(const OrvaneFileStamp &, const OrvaneFileStamp &) = default;
};
