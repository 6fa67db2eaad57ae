#pragma once

#include <QString>
#include <QtGlobal>

// A file opened read-only so that the HTTP listener can send it straight from its descriptor. Owns the
// descriptor until it is released to the listener; closes it otherwise.
//
// Shared files are only ever reached from their shared folder: the folder itself may be a link the user
// chose, but nothing between it and the file may be one, and the file must lie inside it. A link put in
// place of a shared file or of a folder below the share (by a program, or by anyone else who can write
// there) would otherwise hand out whatever it points at.
class ServedFile {
public:
    enum class Status { opened, missing, failed };
    enum class Removal { removed, absent, declined };

    // Opens `relativePath` (the platform's separators, no "." or ".." parts) below the directory `folder`.
    // "missing" when nothing, something other than a regular file, or a link stands at the path or on the
    // way to it; "failed" for any other error.
    static ServedFile openBeneath(const QString &folder, const QString &relativePath);

    // Deletes what is at `relativePath` below `folder` without following links: a link there is deleted
    // itself, and a link on the way declines. "absent" when nothing but directories, or nothing at all, is
    // there; "declined" when the deletion failed or a link stands on the way.
    static Removal removeBeneath(const QString &folder, const QString &relativePath);

#ifdef Q_OS_LINUX
    // Tests only: walk the path one name at a time, as on kernels without openat2, instead of letting the
    // kernel resolve it.
    static void setKernelResolution(bool enabled);
#endif

    ServedFile() = default;
    ServedFile(ServedFile &&other) noexcept;
    ServedFile &operator=(ServedFile &&other) noexcept;
    ServedFile(const ServedFile &) = delete;
    ServedFile &operator=(const ServedFile &) = delete;
    ~ServedFile();

    Status status() const {
        return state;
    }
    bool isOpen() const {
        return fd >= 0;
    }
    int descriptor() const {
        return fd;
    }
    // Size in bytes at the time of opening.
    qint64 size() const {
        return bytes;
    }
    // Last modification at the time of opening, as the system counts it (nanoseconds since 1970 on Linux,
    // hundreds of them since 1601 on Windows): for telling versions of a file apart only.
    qint64 modifiedNanoseconds() const {
        return modified;
    }
    // Hands the descriptor over; the caller closes it from now on.
    int release();
    void close();

private:
    // The system's own close for a descriptor this class opened.
    static void closeDescriptor(int fd);

    Status state = Status::missing;
    int fd = -1;
    qint64 bytes = 0;
    qint64 modified = 0;
};
