/*
 * Wraps Winsock TCP sockets for the HTTP listener: opening the listening socket, accepting,
 * receiving, sending, polling, and connecting two ends inside the process. Errors are read right
 * after the failing call, before cleanup can change them, and become outcome codes or text.
 * openIpv4ListenSocket() takes a Winsock reference that closeListenSocket() gives back; the other
 * functions take none and need Winsock running already. Sockets handed out belong to the caller,
 * who closes them.
 */
#include "platform/listen_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace {
QString lastSocketError() {
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, DWORD(WSAGetLastError()), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString message = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("socket error");
    LocalFree(text);
    return message;
}
} // namespace

// Winsock is started by the HTTP listener library before any socket is used; this only needs it running.
ListenSocket openIpv4ListenSocket(quint16 port, int backlog) {
    ListenSocket result;
    WSADATA data;
    // Paired with one WSACleanup: the failure paths below call it, and closeListenSocket() does so
    // for a socket that was opened.
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        result.error = lastSocketError();
        WSACleanup();
        return result;
    }
    // Without exclusive use another program could bind the same port over ours.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(s, backlog) != 0 || ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        result.error = lastSocketError();
        closesocket(s);
        WSACleanup();
        return result;
    }
    // With port 0 the system has chosen the port; asking the socket yields the real number, say
    // 50000, for `port`.
    int length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        result.error = lastSocketError();
        closesocket(s);
        WSACleanup();
        return result;
    }
    result.descriptor = qintptr(s);
    result.port = ntohs(address.sin_port);
    return result;
}

// A failed open gives -1 and has already released Winsock, so it is skipped. Call this once per
// descriptor, as each call gives back one reference.
void closeListenSocket(qintptr descriptor) {
    if (descriptor >= 0) {
        closesocket(SOCKET(descriptor));
        WSACleanup();
    }
}

// `connection` is written only when the outcome is `accepted`; `peer` must not be null.
AcceptOutcome acceptConnection(qintptr listening, qintptr *connection, sockaddr_in *peer) {
    int length = sizeof *peer;
    const SOCKET s = ::accept(SOCKET(listening), reinterpret_cast<sockaddr *>(peer), &length);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        if (error == WSAEINTR || error == WSAECONNRESET || error == WSAECONNABORTED)
            return AcceptOutcome::retry;
        return error == WSAEWOULDBLOCK ? AcceptOutcome::none : AcceptOutcome::failed;
    }
    // Sockets are not inherited unless asked for (WSA_FLAG_NO_HANDLE_INHERIT on the listening one); the
    // mode is set again rather than trusted to be copied from the listening socket.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return AcceptOutcome::retry;
    }
    *connection = qintptr(s);
    return AcceptOutcome::accepted;
}

// One call reads at most INT_MAX bytes: a size of 3000000000 is cut to 2147483647. Ask for at
// least one byte, since a zero size also returns 0, which reads as a closed peer.
qint64 receiveBytes(qintptr connection, char *buffer, qint64 size, bool peek) {
    const int got =
        ::recv(SOCKET(connection), buffer, int(std::min<qint64>(size, INT_MAX)), peek ? MSG_PEEK : 0);
    if (got != SOCKET_ERROR)
        return got;
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? receiveNothingYet : receiveFailed;
}

// Fewer bytes than `size` may be taken, and the caller sends the rest later. The codes are the
// reverse of receiveBytes(): here -1 is failure and -2 means no room yet.
qint64 sendBytes(qintptr connection, const char *data, qint64 size) {
    const int sent = ::send(SOCKET(connection), data, int(std::min<qint64>(size, INT_MAX)), 0);
    if (sent != SOCKET_ERROR)
        return sent;
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? sendNothingYet : -1;
}

// Receiving still works afterwards, and the socket still has to be closed with closeConnection().
void shutdownSending(qintptr connection) {
    ::shutdown(SOCKET(connection), SD_SEND);
}

void sendWithoutDelay(qintptr connection) {
    const BOOL on = TRUE;
    setsockopt(SOCKET(connection), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

// No WSACleanup here, because acceptConnection() and connectedPair() take no Winsock reference.
void closeConnection(qintptr connection) {
    closesocket(SOCKET(connection));
}

// Winsock has no socketpair: a loopback connection made through a listening socket of its own, which is
// closed at once. The end that connects is checked to be the one accepted, so that no other local program
// can slip in between.
bool connectedPair(qintptr ends[2]) {
    const SOCKET listening =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listening == INVALID_SOCKET)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SOCKET connecting = INVALID_SOCKET;
    SOCKET accepted = INVALID_SOCKET;
    // The port is 0 for bind(); getsockname() then puts the chosen one in `address`, where
    // connect() below finds it.
    bool ok = bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
              listen(listening, 1) == 0 &&
              getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    if (ok) {
        // The socket still blocks here. connect() completes against the backlog before accept()
        // runs, so one thread can do both in turn.
        connecting = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        ok = connecting != INVALID_SOCKET &&
             connect(connecting, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    if (ok) {
        accepted = ::accept(listening, nullptr, nullptr);
        sockaddr_in mine{};
        sockaddr_in theirs{};
        int mineLength = sizeof mine;
        int theirsLength = sizeof theirs;
        // If the connecting end has local port 50001, the accepted end must report 50001 as its
        // peer's port, with the same address. Otherwise the pair is given up.
        ok = accepted != INVALID_SOCKET &&
             getsockname(connecting, reinterpret_cast<sockaddr *>(&mine), &mineLength) == 0 &&
             getpeername(accepted, reinterpret_cast<sockaddr *>(&theirs), &theirsLength) == 0 &&
             mine.sin_port == theirs.sin_port && mine.sin_addr.s_addr == theirs.sin_addr.s_addr;
    }
    closesocket(listening);
    u_long nonBlocking = 1;
    const BOOL noDelay = TRUE;
    // Once a step has failed, `ok` skips these calls, so an invalid socket is not passed to them.
    for (const SOCKET end : {connecting, accepted})
        ok = ok && ioctlsocket(end, FIONBIO, &nonBlocking) == 0 &&
             setsockopt(end, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay),
                        sizeof noDelay) == 0;
    if (!ok) {
        for (const SOCKET end : {connecting, accepted})
            if (end != INVALID_SOCKET)
                closesocket(end);
        return false;
    }
    // The connecting end was created with WSA_FLAG_NO_HANDLE_INHERIT; the accepted one is marked
    // here.
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    ends[0] = qintptr(connecting);
    ends[1] = qintptr(accepted);
    return true;
}

bool pollSockets(PolledSocket *sockets, qsizetype count, int timeoutMilliseconds) {
    std::vector<WSAPOLLFD> polled(static_cast<size_t>(count));
    // Entry i belongs to sockets[i]. With neither wantRead nor wantWrite set, no events are
    // requested and only a hang-up can show.
    for (qsizetype i = 0; i < count; ++i)
        polled[size_t(i)] = {
            SOCKET(sockets[i].descriptor),
            short((sockets[i].wantRead ? POLLRDNORM : 0) | (sockets[i].wantWrite ? POLLWRNORM : 0)), 0};
    // WSAPoll waits for nothing when given no sockets; the front always gives at least its listening one.
    if (WSAPoll(polled.data(), ULONG(count), timeoutMilliseconds) == SOCKET_ERROR)
        return WSAGetLastError() == WSAEINTR;
    // Hang-ups and errors are reported without being requested. After a timeout all three flags
    // are false.
    for (qsizetype i = 0; i < count; ++i) {
        const short events = polled[size_t(i)].revents;
        sockets[i].readable = events & POLLRDNORM;
        sockets[i].hangUp = events & (POLLHUP | POLLERR | POLLNVAL);
        sockets[i].writable = events & POLLWRNORM;
    }
    return true;
}
