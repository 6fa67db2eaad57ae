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
