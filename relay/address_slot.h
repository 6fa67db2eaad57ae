#pragma once

#include <string>

namespace relay {

class State;

// What limits per client address count by: the address itself, or for IPv6 its /64, the block one
// subscriber usually holds.
std::string addressBlock(const std::string &address);

// Counts the connections of one client address (block) for as long as it lives.
class AddressSlot {
public:
    AddressSlot(State &state, std::string address);
    ~AddressSlot();
    AddressSlot(const AddressSlot &) = delete;
    AddressSlot &operator=(const AddressSlot &) = delete;
    bool acquired = false;

private:
    State &state;
    std::string address;
    bool counted = false;
};

} // namespace relay
