#pragma once

#include "state.h"

namespace relay {

// Counts a request from admission to its end, for the drain on SIGTERM.
class ActiveRequest {
public:
    explicit ActiveRequest(State &state) : state(state) { ++state.activeRequests; }
    ~ActiveRequest() { --state.activeRequests; }
    ActiveRequest(const ActiveRequest &) = delete;
    ActiveRequest &operator=(const ActiveRequest &) = delete;

private:
    State &state;
};

} // namespace relay
