#pragma once

#include <QString>
#include <QtGlobal>

// A file opened read-only so that the HTTP listener can send it straight from its descriptor. Owns the
// descriptor until it is released to the listener; closes it otherwise.
class ServedFile {
public:
    enum class Status { opened, missing, failed };

    // "missing" when nothing, or something other than a regular file, is at `path`.
    static ServedFile open(const QString &path);

    ServedFile() = default;
    ServedFile(ServedFile &&other) noexcept;
    ServedFile &operator=(ServedFile &&other) noexcept;
    ServedFile(const ServedFile &) = delete;
    ServedFile &operator=(const ServedFile &) = delete;
    ~ServedFile();

    Status status() const { return state; }
    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }
    // Size in bytes at the time of opening.
    qint64 size() const { return bytes; }
    // Hands the descriptor over; the caller closes it from now on.
    int release();
    void close();

private:
    Status state = Status::missing;
    int fd = -1;
    qint64 bytes = 0;
};
