#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace relay {

// Counts first claims of host ids per client address over the last hour. IPv6 addresses count per /64,
// the block one subscriber usually holds.
class ClaimLimiter {
public:
    explicit ClaimLimiter(std::size_t perHour) : perHour(perHour) {}
    // Takes one of the address's new-id claims for the hour, if any is left; a claim that binds no new id
    // gives it back with `release`. Taken before the claim is asked, so claims in flight at once from one
    // address can't pass the limit together.
    std::optional<std::chrono::steady_clock::time_point> reserve(const std::string &address);
    void release(const std::string &address, std::chrono::steady_clock::time_point taken);

private:
    static std::string key(const std::string &address);
    void prune(std::chrono::steady_clock::time_point now);

    const std::size_t perHour;
    std::mutex mutex;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> claims;
    std::size_t calls = 0;
};

} // namespace relay
