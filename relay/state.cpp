/*
 * Guards the map from host id to its current tunnel. Lookups hand out shared ownership, so a
 * tunnel stays alive for its user even after it has been replaced or removed.
 */
#include "state.h"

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
    // Returns the tunnel that was replaced, or null for a new id; the caller has to shut it down.
    return std::exchange(tunnels[id], std::move(tunnel));
}

void State::remove(const std::string &id, const Tunnel *tunnel) {
    std::lock_guard lock(mutex);
    // A replaced tunnel ends after its successor is installed; comparing pointers keeps it from
    // removing that successor.
    if (const auto it = tunnels.find(id); it != tunnels.end() && it->second.get() == tunnel)
        tunnels.erase(it);
}

bool State::trustedProxy(const std::string &address) const {
    return std::find(options.trustedProxies.begin(), options.trustedProxies.end(), address) !=
           options.trustedProxies.end();
}

} // namespace relay
