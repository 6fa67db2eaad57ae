/*
 * Opens a non-blocking IPv4 TCP socket that listens on all interfaces, and closes it again. Each
 * open takes one Winsock startup, which a failure gives back at once and a success keeps until
 * closeListenSocket(). The error text is read before any cleanup, because closing the socket could
 * change the last error.
 */
#include "platform/listen_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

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
    // Has to be set before bind() to have an effect on it.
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
    int length = sizeof address;
    // Port 0 lets the system choose a free port, so the real number is read back from the bound
    // socket.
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

void closeListenSocket(qintptr descriptor) {
    // INVALID_SOCKET becomes -1 as a qintptr. A failed open has already given its startup back, so
    // a negative descriptor must not reach WSACleanup() and take away someone else's.
    if (descriptor >= 0) {
        closesocket(SOCKET(descriptor));
        WSACleanup();
    }
}
