#include "platform/served_file.h"

#include <utility>

// Owning the descriptor is the same on every system; only closing it differs (closeDescriptor).

ServedFile::ServedFile(ServedFile &&other) noexcept
    : state(other.state), fd(std::exchange(other.fd, -1)), bytes(other.bytes), modified(other.modified) {}

ServedFile &ServedFile::operator=(ServedFile &&other) noexcept {
    if (this != &other) {
        close();
        state = other.state;
        fd = std::exchange(other.fd, -1);
        bytes = other.bytes;
        modified = other.modified;
    }
    return *this;
}

ServedFile::~ServedFile() {
    close();
}

int ServedFile::release() {
    return std::exchange(fd, -1);
}

void ServedFile::close() {
    if (fd >= 0)
        closeDescriptor(fd);
    fd = -1;
}
