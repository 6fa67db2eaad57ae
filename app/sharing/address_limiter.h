#pragma once

#include <QHash>
#include <QtGlobal>

// Counts open connections per IPv4 address (host byte order) and tells when one more would pass the limit.
// The whole loopback network counts as one address: any local program can connect from any address in
// it. It has its own, larger share (relayed requests, which once came from there, no longer do).
class AddressLimiter {
public:
    AddressLimiter(int perAddress, int loopback) : limit(perAddress), loopbackLimit(loopback) {}
    static bool isLoopback(quint32 address) { return (address >> 24) == 127; }
    static quint32 keyOf(quint32 address) { return isLoopback(address) ? 0x7f000000u : address; }
    bool admits(quint32 address) const;
    void opened(quint32 address);
    void closed(quint32 address);

private:
    int limit;
    int loopbackLimit;
    QHash<quint32, int> open;
};
