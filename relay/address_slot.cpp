/*
 * Keeps a connection count per address in the shared state, under its mutex. Construction either
 * takes a place and sets `acquired` or leaves the count as it was; destruction gives back only a
 * place that was counted.
 */
#include "address_slot.h"

#include "state.h"

#include <utility>

namespace relay {

AddressSlot::AddressSlot(State &state, std::string address) : state(state), address(std::move(address)) {
    // A trusted proxy carries many clients; they are limited by the proxy.
    if (state.trustedProxy(this->address)) {
        acquired = true;
        return;
    }
    std::lock_guard lock(state.mutex);
    std::size_t &count = state.perAddress[this->address];
    if (state.options.maxConnectionsPerAddress && count >= state.options.maxConnectionsPerAddress) {
        if (count == 0)
            state.perAddress.erase(this->address);
        return;
    }
    ++count;
    // `counted` tells a place that must be given back from the uncounted pass of a trusted proxy.
    acquired = counted = true;
}

AddressSlot::~AddressSlot() {
    if (!counted)
        return;
    std::lock_guard lock(state.mutex);
    const auto it = state.perAddress.find(address);
    if (it != state.perAddress.end() && --it->second == 0)
        state.perAddress.erase(it);
}

} // namespace relay
