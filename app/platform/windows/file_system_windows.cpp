/*
 * Implements directory listing, file metadata, replacement, flushing and volume space on the Win32
 * API. A DirectoryReader starts one search in its constructor; next() and nextDirectory() both
 * advance it through read(), which remembers the last name returned so that metadata() can ask
 * about that entry. Links and junctions count as neither files nor directories, both in listings
 * and in metadata.
 */
#include "platform/file_system.h"

#include <QDir>
#include <QFileInfo>

#include <io.h>
#include <string>
#include <windows.h>

namespace {

QString describeError(const QString &path, DWORD error) {
    // The system allocates this text, so it is released with LocalFree.
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString message = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("unknown error");
    if (text)
        LocalFree(text);
    return QStringLiteral("cannot list '%1': %2 (error %3)").arg(path, message).arg(qulonglong(error));
}

// The pointer leads into the string's own buffer and is valid only while `text` lives unchanged.
const wchar_t *wide(const QString &text) {
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// FILETIME counts 100 ns steps since 1601-01-01.
qint64 microsOf(const FILETIME &time) {
    const quint64 ticks = (quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // Ticks of 116444736000000010 leave 10, which gives 1 microsecond; times before the subtracted
    // instant come out negative.
    return (qint64(ticks) - 116444736000000000LL) / 10;
}

std::optional<FileMetadata> metadataOf(const QString &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path), GetFileExInfoStandard, &data))
        return std::nullopt;
    // The attributes describe a link itself, not its target, so links are refused here along with
    // directories and devices.
    if (data.dwFileAttributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return std::nullopt;
    const qint64 size = qint64((quint64(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return FileMetadata{size, microsOf(data.ftLastWriteTime)};
}

} // namespace

struct DirectoryReader::Impl {
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    bool open = false;
    bool pending = false; // `data` holds an entry not yet returned
    QString path;
    QString error;
    // The last entry returned by read(); empty before the first one and after the end.
    QString currentName;
};

DirectoryReader::DirectoryReader(const QString &path, bool followLink) : d(std::make_unique<Impl>()) {
    d->path = path;
    if (!followLink) {
        const DWORD attributes = GetFileAttributesW(wide(path));
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            d->error = describeError(path, ERROR_CANT_ACCESS_FILE);
            return;
        }
    }
    const QString pattern = FileSystem::joinPath(path, QStringLiteral("*"));
    d->find = FindFirstFileExW(wide(pattern), FindExInfoBasic, &d->data, FindExSearchNameMatch, nullptr,
                               FIND_FIRST_EX_LARGE_FETCH);
    if (d->find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // `find` stays invalid in this case, so read() returns nothing at once and sets no error.
        if (error == ERROR_FILE_NOT_FOUND) {
            d->open = true; // nothing matched: an empty volume root
            return;
        }
        d->error = describeError(path, error);
        return;
    }
    d->open = true;
    // The search has already put its first entry in `data`; without this flag read() would
    // overwrite it.
    d->pending = true;
}

DirectoryReader::~DirectoryReader() {
    if (d->find != INVALID_HANDLE_VALUE)
        FindClose(d->find);
}

bool DirectoryReader::isOpen() const {
    return d->open;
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

// Entries that nextDirectory() skips are gone for next() too, since both move the same search.
std::optional<DirectoryReader::Entry> DirectoryReader::read(bool directoriesOnly) {
    if (!d->open || d->find == INVALID_HANDLE_VALUE)
        return std::nullopt;
    for (;;) {
        if (!d->pending && !FindNextFileW(d->find, &d->data)) {
            const DWORD error = GetLastError();
            // A normal end leaves the error empty, so errorString() tells a complete listing from
            // one that broke off.
            if (error != ERROR_NO_MORE_FILES)
                d->error = describeError(d->path, error);
            FindClose(d->find);
            d->find = INVALID_HANDLE_VALUE;
            d->open = false;
            d->currentName.clear();
            return std::nullopt;
        }
        d->pending = false;
        const QString name = QString::fromWCharArray(d->data.cFileName);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        // The reparse test below comes first because a junction carries the directory attribute
        // too and would otherwise be listed as a directory.
        const DWORD attributes = d->data.dwFileAttributes;
        // Junctions and symbolic links are reparse points: never followed.
        const Kind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::other
                          : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? Kind::directory
                          : (attributes & FILE_ATTRIBUTE_DEVICE)      ? Kind::other
                                                                      : Kind::file;
        if (directoriesOnly && kind != Kind::directory)
            continue;
        d->currentName = name;
        return Entry{name, kind};
    }
}

std::optional<FileMetadata> DirectoryReader::metadata() const {
    if (d->currentName.isEmpty())
        return std::nullopt;
    // The listing's own sizes and times can lag behind files that are open; ask the file.
    return metadataOf(FileSystem::joinPath(d->path, d->currentName));
}

namespace FileSystem {

QChar separator() {
    return QLatin1Char('\\');
}

// "C:\" and "a" give "C:\a"; "C:\x" and "a" give "C:\x\a".
QString joinPath(const QString &directory, const QString &name) {
    if (directory.endsWith(QLatin1Char('\\')) || directory.endsWith(QLatin1Char('/')))
        return directory + name;
    return directory + QLatin1Char('\\') + name;
}

bool isDirectory(const QString &path) {
    return QFileInfo(path).isDir();
}

std::optional<FileMetadata> regularFileMetadata(const QString &path) {
    return metadataOf(path);
}

bool replaceFile(const QString &from, const QString &to, QString *error) {
    const std::wstring source = QDir::toNativeSeparators(from).toStdWString();
    const std::wstring target = QDir::toNativeSeparators(to).toStdWString();
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, so both paths must be on the
    // same one.
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (error)
        *error = QStringLiteral("Windows error %1").arg(GetLastError());
    return false;
}

// Flushes only what the system has already been given: the caller empties QFile's own buffer
// first, as PartFile::commit() does. The file must be open for writing.
bool flushFileData(QFile &file) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
}

void flushVolume(const QString &) {}

std::optional<VolumeSpace> volumeSpace(const QString &path) {
    ULARGE_INTEGER available{}, total{};
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // The available figure is what the calling user may use, which a quota can make smaller than
    // the free space. A total of zero counts as unknown.
    if (!GetDiskFreeSpaceExW(native.c_str(), &available, &total, nullptr) || total.QuadPart == 0)
        return std::nullopt;
    return VolumeSpace{qint64(total.QuadPart), qint64(available.QuadPart)};
}

} // namespace FileSystem
