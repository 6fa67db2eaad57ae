/*
 * Lists directories and answers questions about paths through plain POSIX calls. A DirectoryReader
 * holds one open directory stream; next and nextDirectory both go through read, which closes the
 * stream at the end or on an error, so a reader serves for a single pass. Whether a null entry
 * meant the end or a failure is told by errorString, and metadata refers to the entry returned
 * last. The FileSystem functions keep no state between calls.
 */
#include "platform/file_system.h"

#include <QByteArrayView>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

QString describeError(const QString &path, int error) {
    return QStringLiteral("cannot list '%1': %2 (errno %3)")
        .arg(path, QString::fromLocal8Bit(std::strerror(error)))
        .arg(error);
}

// Fractions of a microsecond are cut off: 5 s and 1999 ns give 5000001. Widening to 64 bits before
// multiplying keeps the product from overflowing where time_t is 32 bits.
qint64 microsOf(const struct stat &st) {
    return qint64(st.st_mtim.tv_sec) * 1000000 + qint64(st.st_mtim.tv_nsec) / 1000;
}

} // namespace

struct DirectoryReader::Impl {
    // Null if opening failed and again once the listing has ended.
    DIR *dir = nullptr;
    QString path;
    QString error;
    const char *currentName = nullptr; // the last entry's name, valid until the next read
};

DirectoryReader::DirectoryReader(const QString &path, bool followLink) : d(std::make_unique<Impl>()) {
    d->path = path;
    // O_NOFOLLOW refuses a link only as the last part of the path; links further up are still
    // followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    if (fd < 0) {
        d->error = describeError(path, errno);
        return;
    }
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    d->dir = ::fdopendir(fd);
    if (!d->dir) {
        d->error = describeError(path, errno);
        ::close(fd);
    }
}

DirectoryReader::~DirectoryReader() {
    if (d->dir)
        ::closedir(d->dir);
}

bool DirectoryReader::isOpen() const {
    return d->dir != nullptr;
}

QString DirectoryReader::errorString() const {
    return d->error;
}

std::optional<DirectoryReader::Entry> DirectoryReader::next() {
    return read(false);
}

std::optional<DirectoryReader::Entry> DirectoryReader::nextDirectory() {
    return read(true);
}

std::optional<DirectoryReader::Entry> DirectoryReader::read(bool directoriesOnly) {
    if (!d->dir)
        return std::nullopt;
    for (;;) {
        // readdir returns null both at the end and on an error, and only a changed errno tells
        // them apart.
        errno = 0;
        const dirent *e = ::readdir(d->dir);
        if (!e) {
            if (errno != 0)
                d->error = describeError(d->path, errno);
            ::closedir(d->dir);
            d->dir = nullptr;
            d->currentName = nullptr;
            return std::nullopt;
        }
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        // Unknown types must pass here; they are looked up below and filtered by the second check.
        if (directoriesOnly && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)
            continue;
        Kind kind = Kind::other;
        switch (e->d_type) {
        case DT_REG:
            kind = Kind::file;
            break;
        case DT_DIR:
            kind = Kind::directory;
            break;
        case DT_UNKNOWN: {
            // Some file systems don't fill in the type; ask, still without following a link.
            struct stat st;
            if (::fstatat(::dirfd(d->dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone already
            kind = S_ISREG(st.st_mode) ? Kind::file : S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
            break;
        }
        default:
            break;
        }
        if (directoriesOnly && kind != Kind::directory)
            continue;
        // Decoding invalid UTF-8 would replace bytes, and the resulting name would no longer lead
        // to the entry.
        const QByteArrayView bytes(name, qsizetype(std::strlen(name)));
        if (!bytes.isValidUtf8())
            continue;
        d->currentName = name;
        return Entry{QString::fromUtf8(bytes), kind};
    }
}

std::optional<FileMetadata> DirectoryReader::metadata() const {
    if (!d->dir || !d->currentName)
        return std::nullopt;
    struct stat st;
    // Looked up relative to the open directory, so the answer holds even if that directory has
    // been renamed meanwhile.
    if (::fstatat(::dirfd(d->dir), d->currentName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileMetadata{qint64(st.st_size), microsOf(st)};
}

namespace FileSystem {

QChar separator() {
    return QLatin1Char('/');
}

QString joinPath(const QString &directory, const QString &name) {
    if (directory.endsWith(QLatin1Char('/')))
        return directory + name;
    return directory + QLatin1Char('/') + name;
}

bool isDirectory(const QString &path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlike isDirectory, this doesn't follow a final link, so a link to a file yields nothing.
std::optional<FileMetadata> regularFileMetadata(const QString &path) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileMetadata{qint64(st.st_size), microsOf(st)};
}

std::optional<VolumeSpace> volumeSpace(const QString &path) {
    struct statvfs vfs;
    if (::statvfs(QFile::encodeName(path).constData(), &vfs) != 0 || vfs.f_blocks == 0)
        return std::nullopt;
    // Block counts are in fragment units: 1000 blocks with 250 available at 4096 bytes give
    // 4096000 and 1024000. f_bavail leaves out blocks reserved for privileged users.
    const auto unit = qint64(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
    return VolumeSpace{qint64(vfs.f_blocks) * unit, qint64(vfs.f_bavail) * unit};
}

// An existing target is replaced in one step, so others see either the old file or the new one.
// Both paths must be on the same file system, or rename fails.
bool replaceFile(const QString &from, const QString &to, QString *error) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

// Does no work here; a caller that needs the data on disk relies on flushVolume, whose syncfs
// covers the whole file system holding the folder.
bool flushFileData(QFile &) {
    return true;
}

void flushVolume(const QString &folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::syncfs(fd);
    ::close(fd);
}

} // namespace FileSystem
