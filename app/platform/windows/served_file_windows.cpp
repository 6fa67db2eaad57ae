#include "platform/served_file.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

// The HTTP listener reads files through C runtime descriptors on Windows as well.
ServedFile ServedFile::open(const QString &path) {
    ServedFile file;
    int fd = -1;
    const errno_t error = _wsopen_s(&fd, reinterpret_cast<const wchar_t *>(path.utf16()),
                                    _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
    if (error != 0 || fd < 0) {
        file.state = (error == ENOENT) ? Status::missing : Status::failed;
        return file;
    }
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0) {
        _close(fd);
        file.state = Status::failed;
        return file;
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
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
        _close(fd);
    fd = -1;
}
