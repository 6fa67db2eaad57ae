#pragma once

#include <QString>
#include <QtGlobal>

// A TCP socket bound to the IPv4 wildcard address and listening, ready to be handed to the HTTP listener.
struct ListenSocket {
    qintptr descriptor = -1; // -1 when opening failed
    quint16 port = 0;        // the port actually bound
    QString error;           // why opening failed

    bool isValid() const { return descriptor >= 0; }
};

// Port 0 lets the system choose a free port. The socket is non-blocking and not inherited by children.
ListenSocket openIpv4ListenSocket(quint16 port, int backlog);
void closeListenSocket(qintptr descriptor);

struct sockaddr_in;

// The connections the listener's front accepts and reads before handing them on; `qintptr` holds the
// system's socket.
enum class AcceptOutcome {
    accepted,
    none,   // nothing waiting
    retry,  // interrupted, or a connection that went away while waiting: try again at once
    failed, // out of descriptors or memory: the waiting connection stays, try again later
};
// A connection waiting on `listening`, non-blocking and not inherited by children.
AcceptOutcome acceptConnection(qintptr listening, qintptr *connection, sockaddr_in *peer);

// Bytes received (left in the socket when peeking); 0 when the peer has closed, receiveNothingYet when
// nothing has arrived, receiveFailed when the connection failed.
inline constexpr qint64 receiveNothingYet = -1;
inline constexpr qint64 receiveFailed = -2;
qint64 receiveBytes(qintptr connection, char *buffer, qint64 size, bool peek);
// Bytes taken by the system, sendNothingYet when it has no room now, -1 on failure; never raises a signal
// when the peer has gone.
inline constexpr qint64 sendNothingYet = -2;
qint64 sendBytes(qintptr connection, const char *data, qint64 size);
void shutdownSending(qintptr connection);
// Each write goes out at once, not held back until the last one is acknowledged (TCP_NODELAY).
void sendWithoutDelay(qintptr connection);
void closeConnection(qintptr connection);
// Two connected stream sockets, non-blocking and not inherited by children, that carry bytes between two
// parts of this process; false when the system has none to give.
bool connectedPair(qintptr ends[2]);

// One socket to wait for with pollSockets: whether it is readable (or, listening, has a connection waiting)
// and whether its peer has closed or the connection failed; and, when asked for, whether it is writable,
// or, when not asked whether it is readable, only that.
struct PolledSocket {
    qintptr descriptor = -1;
    bool readable = false;
    bool hangUp = false;
    bool wantRead = true;
    bool wantWrite = false;
    bool writable = false;
};
// Waits up to `timeoutMilliseconds` for any of the sockets to become ready as asked; false when waiting
// failed (not when interrupted: that returns with nothing ready).
bool pollSockets(PolledSocket *sockets, qsizetype count, int timeoutMilliseconds);
