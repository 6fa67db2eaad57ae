#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

// Small file-system facilities that scanning needs at a speed and precision Qt's own classes don't
// give (microsecond modification times, no link following, one directory at a time).
//
// Names that can't be represented as text are never returned: on Linux a name whose bytes are not
// valid UTF-8 has no QString form that QFile::encodeName turns back into the same bytes, so any
// path built from it could not be opened again. Such entries (and everything below such a
// directory) are passed over as if they weren't there.

struct FileMetadata {
    qint64 size = 0;
    qint64 modifiedMicros = 0; // since the Unix epoch
};

// One open directory, read entry by entry; only the entries themselves are ever held in memory.
class DirectoryReader {
public:
    enum class Kind { file, directory, other }; // "other": links, devices, sockets, pipes

    struct Entry {
        QString name;
        Kind kind = Kind::other;
    };

    // A link given as `path` itself is followed only when `followLink` is set; entries are never followed.
    explicit DirectoryReader(const QString &path, bool followLink = true);
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader &) = delete;
    DirectoryReader &operator=(const DirectoryReader &) = delete;

    bool isOpen() const;
    // The next entry other than "." and "..", or nothing at the end or after an error.
    std::optional<Entry> next();
    // Like next(), passing over everything but directories without the cost of naming them.
    std::optional<Entry> nextDirectory();
    // Metadata of the entry last returned by next(), without following links; nothing when it is gone
    // or is no longer a regular file.
    std::optional<FileMetadata> metadata() const;
    // Why opening or reading failed; empty when it didn't.
    QString errorString() const;

private:
    struct Impl;
    std::optional<Entry> read(bool directoriesOnly);
    std::unique_ptr<Impl> d;
};

// The size of the volume holding a folder and the bytes an unprivileged program may still write there.
struct VolumeSpace {
    qint64 total = 0;
    qint64 available = 0;
};

namespace FileSystem {

// The separator the platform's listings put between a directory and the names below it.
QChar separator();
// `directory` and `name` joined by the separator (not doubled when `directory` already ends with one).
QString joinPath(const QString &directory, const QString &name);
// True when a directory exists at `path`, following a link.
bool isDirectory(const QString &path);
// Metadata of the regular file at `path` without following a link; nothing for anything else or when it
// can't be read.
std::optional<FileMetadata> regularFileMetadata(const QString &path);
// The space of the volume holding `path` (which must exist); nothing when the system can't tell. Asked
// once per MiB of every download, so it is one system call, not a walk of the mount table.
std::optional<VolumeSpace> volumeSpace(const QString &path);
// Renames `from` to `to` in one step, replacing a file there; on failure `error` says why.
bool replaceFile(const QString &from, const QString &to, QString *error);
// Makes what was written to `file` durable where the system can't do that for a whole volume at once
// (Windows); elsewhere nothing, and flushVolume does it for every file at once.
bool flushFileData(QFile &file);
// Makes every file written on the volume holding `folder` durable (Linux: syncfs); what records a
// finished download calls this first.
void flushVolume(const QString &folder);

} // namespace FileSystem
