#pragma once

#include <string>

namespace relay {

struct State;

// Counts the connections of one client address for as long as it lives.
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
