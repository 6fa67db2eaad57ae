/*
 * Counts rise and fall under one key per address, and an entry goes once its count reaches zero.
 */
#include "address_limiter.h"

bool AddressLimiter::admits(quint32 address) const {
    return open.value(keyOf(address)) < (isLoopback(address) ? loopbackLimit : limit);
}

void AddressLimiter::opened(quint32 address) {
    ++open[keyOf(address)];
}

void AddressLimiter::closed(quint32 address) {
    const auto it = open.find(keyOf(address));
    if (it != open.end() && --it.value() <= 0)
        open.erase(it);
}
