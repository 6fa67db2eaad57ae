/*
 * Counts a client's open connections under its address block: the constructor asks State for a
 * slot, and the destructor returns it.
 */
#include "address_slot.h"

#include "state.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <utility>

namespace relay {

std::string addressBlock(const std::string &address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    // IPv4-mapped addresses stay whole, since their first 64 bits are all zero and every one would
    // fall into the same block.
    if (ec || !parsed.is_v6() || parsed.to_v6().is_v4_mapped())
        return address;
    auto bytes = parsed.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

AddressSlot::AddressSlot(State &state, std::string peer) : state(state), address(addressBlock(peer)) {
    // A trusted proxy carries many clients; they are limited by the proxy.
    if (state.trustedProxy(peer)) {
        acquired = true;
        return;
    }
    if (!state.takeAddressSlot(this->address))
        return;
    acquired = counted = true;
}

AddressSlot::~AddressSlot() {
    // A trusted proxy or a refused peer took no count, so returning one would lower the count of
    // connections still open.
    if (!counted)
        return;
    state.returnAddressSlot(address);
}

} // namespace relay
