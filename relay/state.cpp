/*
 * Keeps the host table and the connection counts per address block, both under one mutex that each
 * method but trustedProxy takes for its whole run. Tunnels are handed out as shared pointers, so
 * one that is replaced or removed lives on while a caller still uses it.
 */
#include "state.h"

#include "tunnel.h"

#include <algorithm>
#include <utility>

namespace relay {

std::shared_ptr<Tunnel> State::find(const std::string &id) {
    std::lock_guard lock(mutex);
    const auto it = tunnels.find(id);
    return it == tunnels.end() ? nullptr : it->second;
}

std::shared_ptr<Tunnel> State::install(const std::string &id, std::shared_ptr<Tunnel> tunnel) {
    std::lock_guard lock(mutex);
    // operator[] adds a null entry for a new id, so the result is null when nothing was replaced.
    return std::exchange(tunnels[id], std::move(tunnel));
}

void State::remove(const std::string &id, const Tunnel *tunnel) {
    std::lock_guard lock(mutex);
    if (const auto it = tunnels.find(id); it != tunnels.end() && it->second.get() == tunnel)
        tunnels.erase(it);
}

void State::shutdownTunnels() {
    std::lock_guard lock(mutex);
    // shutdown() only posts its work, so no tunnel re-enters remove() on this thread while the
    // lock is held.
    for (auto &[id, tunnel] : tunnels)
        tunnel->shutdown();
}

bool State::hasTunnels() {
    std::lock_guard lock(mutex);
    return !tunnels.empty();
}

bool State::takeAddressSlot(const std::string &block) {
    std::lock_guard lock(mutex);
    std::size_t &count = perAddress[block];
    if (options.maxConnectionsPerAddress && count >= options.maxConnectionsPerAddress) {
        if (count == 0)
            perAddress.erase(block);
        return false;
    }
    ++count;
    return true;
}

void State::returnAddressSlot(const std::string &block) {
    std::lock_guard lock(mutex);
    const auto it = perAddress.find(block);
    if (it != perAddress.end() && --it->second == 0)
        perAddress.erase(it);
}

bool State::trustedProxy(const std::string &address) const {
    return std::find(options.trustedProxies.begin(), options.trustedProxies.end(), address) !=
           options.trustedProxies.end();
}

} // namespace relay
