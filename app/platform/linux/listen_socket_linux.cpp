/*
 * Opens TCP listening sockets on IPv4 and moves bytes over raw descriptors without blocking.
 * Listening and accepted sockets are created non-blocking, so a call that can't go on now returns
 * a result of its own, distinct from a failure. A caller waits in pollSockets, then accepts,
 * receives or sends on what came back ready. Nothing is remembered between calls: an open
 * descriptor is in the caller's hands until it is passed back to be closed.
 */
#include "platform/listen_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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
        // The error text is taken before close, which may overwrite errno.
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return result;
    }
    // Port 0 lets the kernel pick a free port, so the real one is read back from the socket: a
    // request for 0 may come out as, say, 40123.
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

AcceptOutcome acceptConnection(qintptr listening, qintptr *connection, sockaddr_in *peer) {
    socklen_t length = sizeof *peer;
    // On Linux an accepted socket doesn't inherit the listener's non-blocking mode, so both flags
    // are given again here.
    const int socket =
        ::accept4(int(listening), reinterpret_cast<sockaddr *>(peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) {
        *connection = socket;
        return AcceptOutcome::accepted;
    }
    // A signal, or a peer that gave up while queued, says nothing about the listener: the next
    // connection may be accepted at once.
    if (errno == EINTR || errno == ECONNABORTED)
        return AcceptOutcome::retry;
    return errno == EAGAIN || errno == EWOULDBLOCK ? AcceptOutcome::none : AcceptOutcome::failed;
}

// Returns 0 when the peer has finished sending, which is why "nothing yet" needs a value of its
// own. With `peek` the bytes stay queued and the next call reads them again.
qint64 receiveBytes(qintptr connection, char *buffer, qint64 size, bool peek) {
    const ssize_t got = ::recv(int(connection), buffer, size_t(size), peek ? MSG_PEEK : 0);
    if (got >= 0)
        return got;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? receiveNothingYet : receiveFailed;
}

// May take fewer bytes than given: if 1000 are offered and 600 returned, the caller still has to
// send the last 400. MSG_NOSIGNAL turns a write to a closed connection into an error return
// instead of a SIGPIPE that would end the process.
qint64 sendBytes(qintptr connection, const char *data, qint64 size) {
    const ssize_t sent = ::send(int(connection), data, size_t(size), MSG_NOSIGNAL);
    if (sent >= 0)
        return sent;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? sendNothingYet : -1;
}

void shutdownSending(qintptr connection) {
    ::shutdown(int(connection), SHUT_WR);
}

void sendWithoutDelay(qintptr connection) {
    const int on = 1;
    ::setsockopt(int(connection), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void closeConnection(qintptr connection) {
    ::close(int(connection));
}

bool connectedPair(qintptr ends[2]) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    ends[0] = pair[0];
    ends[1] = pair[1];
    return true;
}

bool pollSockets(PolledSocket *sockets, qsizetype count, int timeoutMilliseconds) {
    std::vector<pollfd> polled(static_cast<size_t>(count));
    // POLLHUP and POLLERR are reported without being asked for, so a socket that wants neither
    // reading nor writing can still end the wait with hangUp.
    for (qsizetype i = 0; i < count; ++i)
        polled[size_t(i)] = {
            int(sockets[i].descriptor),
            short((sockets[i].wantRead ? POLLIN | POLLRDHUP : 0) | (sockets[i].wantWrite ? POLLOUT : 0)), 0};
    const int ready = ::poll(polled.data(), nfds_t(count), timeoutMilliseconds);
    if (ready < 0)
        return errno == EINTR;
    for (qsizetype i = 0; i < count; ++i) {
        const short events = polled[size_t(i)].revents;
        sockets[i].readable = events & POLLIN;
        sockets[i].hangUp = events & (POLLRDHUP | POLLHUP | POLLERR);
        sockets[i].writable = events & POLLOUT;
    }
    return true;
}
