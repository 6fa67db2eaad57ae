#include "platform/served_file.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Non-blocking so that a pipe put where a file was can never stall the caller; it is refused below.
ServedFile ServedFile::open(const QString &path) {
    ServedFile file;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        file.state = (errno == ENOENT || errno == ENOTDIR) ? Status::missing : Status::failed;
        return file;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        file.state = Status::failed;
        return file;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        file.state = Status::missing;
        return file;
    }
    file.state = Status::opened;
    file.fd = fd;
    file.bytes = st.st_size;
    return file;
}

ServedFile::ServedFile(ServedFile &&other) noexcept : state(other.state), fd(other.fd), bytes(other.bytes) {
    other.fd = -1;
}

ServedFile &ServedFile::operator=(ServedFile &&other) noexcept {
    if (this != &other) {
        close();
        state = other.state;
        fd = other.fd;
        bytes = other.bytes;
        other.fd = -1;
    }
    return *this;
}

ServedFile::~ServedFile() {
    close();
}

int ServedFile::release() {
    const int released = fd;
    fd = -1;
    return released;
}

void ServedFile::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
