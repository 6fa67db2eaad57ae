#include "platform/served_file.h"

#include <QRegularExpression>
#include <QStringList>
#include <fcntl.h>
#include <io.h>
#include <utility>
#include <vector>
#include <windows.h>

// From winerror.h; older mingw-w64 headers lack it.
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

// Windows has no openat: the folder and every directory on the way are opened in turn, each without
// following a reparse point (symbolic link, junction, mount point) and held open without delete sharing,
// so that none of them can be renamed or replaced until the file itself is open. The file's final path
// must then still lie below the folder's.

namespace {

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h(h) {}
    ~Handle() { reset(); }
    Handle(Handle &&other) noexcept : h(std::exchange(other.h, INVALID_HANDLE_VALUE)) {}
    Handle &operator=(Handle &&other) noexcept {
        if (this != &other) {
            reset();
            h = std::exchange(other.h, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool isValid() const { return h != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h; }
    HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
    // Keeps the last error: handles are closed on the way out of failures that report through it.
    void reset() {
        if (h != INVALID_HANDLE_VALUE) {
            const DWORD saved = GetLastError();
            CloseHandle(h);
            SetLastError(saved);
        }
        h = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h;
};

enum class Outcome { found, absent, refused, failed };

const wchar_t *wide(const QString &text) {
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

bool isPlainName(const QString &name) {
    // ":" would name an alternate data stream of the file.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(u':') && !name.contains(QChar(0));
}

bool isAbsence(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
           error == ERROR_DIRECTORY || error == ERROR_BAD_NETPATH;
}

// Errors of reparse points that can't be opened as they are; a link is refused like a missing file.
bool isRefusal(DWORD error) {
    return error == ERROR_CANT_ACCESS_FILE || error == ERROR_CANT_RESOLVE_FILENAME ||
           error == ERROR_STOPPED_ON_SYMLINK || error == ERROR_NOT_A_REPARSE_POINT;
}

Outcome outcomeOf(DWORD error) {
    if (isAbsence(error))
        return Outcome::absent;
    return isRefusal(error) ? Outcome::refused : Outcome::failed;
}

// The path the system reaches `handle` by, in its "\\?\" form; empty when it can't say.
QString finalPathOf(HANDLE handle) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length =
            GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0)
            return {};
        if (length < buffer.size())
            return QString::fromWCharArray(buffer.data(), qsizetype(length));
        buffer.resize(size_t(length) + 1);
    }
    return {};
}

bool isBelow(const QString &path, const QString &folder) {
    const QString prefix = folder.endsWith(u'\\') ? folder : folder + u'\\';
    return path.size() > prefix.size() && path.startsWith(prefix, Qt::CaseInsensitive);
}

// The folder (a link the user chose is followed) and each directory of `names` but the last, held open.
struct Way {
    std::vector<Handle> held;
    QString folderFinal; // the folder's final path
    QString parent;      // the final path of the last directory held
    QString name;        // the last name
};

Outcome walk(const QString &folder, const QString &relativePath, Way &way) {
    const QStringList names = relativePath.split(QRegularExpression(QStringLiteral("[\\\\/]")));
    for (const QString &name : names)
        if (!isPlainName(name))
            return Outcome::refused;
    Handle root(CreateFileW(wide(folder), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!root.isValid())
        return outcomeOf(GetLastError());
    way.folderFinal = finalPathOf(root.get());
    if (way.folderFinal.isEmpty())
        return Outcome::failed;
    way.parent = way.folderFinal;
    way.held.push_back(std::move(root));
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        const QString path = way.parent + u'\\' + names[i];
        Handle step(CreateFileW(wide(path), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
        if (!step.isValid())
            return outcomeOf(GetLastError());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(step.get(), &info))
            return Outcome::failed;
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return Outcome::refused;
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return Outcome::absent;
        way.parent = path;
        way.held.push_back(std::move(step));
    }
    way.name = names.last();
    return Outcome::found;
}

} // namespace

ServedFile ServedFile::openBeneath(const QString &folder, const QString &relativePath) {
    ServedFile file;
    Way way;
    const Outcome outcome = walk(folder, relativePath, way);
    if (outcome != Outcome::found) {
        file.state = outcome == Outcome::failed ? Status::failed : Status::missing;
        return file;
    }
    // Backup semantics only so that a directory put in the file's place opens and is refused below, not
    // failed; without the privilege enabled it grants nothing more.
    Handle handle(CreateFileW(
        wide(way.parent + u'\\' + way.name), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle.isValid()) {
        file.state = outcomeOf(GetLastError()) == Outcome::failed ? Status::failed : Status::missing;
        return file;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info) || GetFileType(handle.get()) != FILE_TYPE_DISK) {
        file.state = Status::failed;
        return file;
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return file;
    if (!isBelow(finalPathOf(handle.get()), way.folderFinal))
        return file;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle.get(), &size)) {
        file.state = Status::failed;
        return file;
    }
    FILETIME written{};
    GetFileTime(handle.get(), nullptr, nullptr, &written);
    // Hundreds of nanoseconds since 1601: only compared, never shown, so neither unit nor epoch matters.
    const qint64 modified = qint64((quint64(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    // The listener reads through C runtime descriptors; the descriptor owns the handle from here on.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        file.state = Status::failed;
        return file;
    }
    handle.release();
    file.state = Status::opened;
    file.fd = fd;
    file.bytes = size.QuadPart;
    file.modified = modified;
    return file;
}

ServedFile::Removal ServedFile::removeBeneath(const QString &folder, const QString &relativePath) {
    Way way;
    const Outcome outcome = walk(folder, relativePath, way);
    if (outcome == Outcome::absent)
        return Removal::absent;
    if (outcome != Outcome::found)
        return Removal::declined;
    // Opened as a reparse point, a link is deleted itself and never what it points at.
    Handle handle(CreateFileW(wide(way.parent + u'\\' + way.name), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.isValid())
        return outcomeOf(GetLastError()) == Outcome::absent ? Removal::absent : Removal::declined;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info))
        return Removal::declined;
    // A directory where the file was counts as no file.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Removal::absent;
    if (!isBelow(finalPathOf(handle.get()), way.folderFinal))
        return Removal::declined;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof disposition))
        return Removal::declined;
    return Removal::removed;
}

void ServedFile::closeDescriptor(int fd) {
    _close(fd);
}
