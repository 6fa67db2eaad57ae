/*
 * Makes the system calls behind the listening socket. A failure at any step returns the errno text
 * in `error`, leaves `descriptor` at -1 and closes whatever was opened.
 */
#include "platform/listen_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

ListenSocket openIpv4ListenSocket(quint16 port, int backlog) {
    ListenSocket result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    // Lets a restarted listener take its port back while old connections linger in TIME_WAIT; it does not
    // allow two listeners on one port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        // Read before close, which may overwrite errno. When bind fails, listen is not tried, so
        // errno belongs to the call that failed.
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return result;
    }
    // With port 0 the system has picked the number by now, so it is read back from the socket;
    // `length` must hold the buffer's size on entry.
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return result;
    }
    result.descriptor = fd;
    result.port = ntohs(address.sin_port);
    return result;
}

void closeListenSocket(qintptr descriptor) {
    if (descriptor >= 0)
        ::close(int(descriptor));
}
