/*
 * Keeps a sliding hour of claim times per address block; reserve records a time and release
 * removes that same time, all under one mutex.
 */
#include "claim_limiter.h"

#include "address_slot.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace relay {

std::string ClaimLimiter::key(const std::string &address) {
    return addressBlock(address);
}

std::optional<std::chrono::steady_clock::time_point> ClaimLimiter::reserve(const std::string &address) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    // Blocks that never come back would otherwise keep their entries for good.
    if (++calls % 1024 == 0)
        prune(now);
    // Zero means no limit: nothing is recorded, so release returns early as well.
    if (perHour == 0)
        return now;
    auto &times = claims[key(address)];
    // Times are appended under the lock, oldest first. With a limit of 2 and claims at minutes 0
    // and 20, one at 59 is refused and one at 60 passes.
    while (!times.empty() && now - times.front() >= std::chrono::hours(1))
        times.pop_front();
    if (times.size() >= perHour)
        return std::nullopt;
    times.push_back(now);
    return now;
}

void ClaimLimiter::release(const std::string &address, std::chrono::steady_clock::time_point taken) {
    if (perHour == 0)
        return;
    std::lock_guard lock(mutex);
    const auto it = claims.find(key(address));
    if (it == claims.end())
        return;
    if (const auto found = std::find(it->second.begin(), it->second.end(), taken); found != it->second.end())
        it->second.erase(found);
    if (it->second.empty())
        claims.erase(it);
}

// The caller holds the mutex. An expired newest time means the whole entry has expired.
void ClaimLimiter::prune(std::chrono::steady_clock::time_point now) {
    for (auto it = claims.begin(); it != claims.end();) {
        if (it->second.empty() || now - it->second.back() >= std::chrono::hours(1))
            it = claims.erase(it);
        else
            ++it;
    }
}

} // namespace relay
