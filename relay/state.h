#pragma once

#include "binding_store.h"
#include "budget.h"
#include "options.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace relay {

class Tunnel;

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

// What every connection of the relay shares.
struct State {
    State(Options opts, boost::asio::any_io_executor executor)
        : options(std::move(opts)), store(openBindingStore(options, std::move(executor))),
          budget(options.memoryBudget), claimLimiter(options.claimsPerHour) {}

    const Options options;
    std::unique_ptr<BindingStore> store;
    Budget budget;
    ClaimLimiter claimLimiter;
    // One sequence for every tunnel: an id is never reused while the relay runs, so a late answer to a
    // request of an earlier connection can't be taken for a new request.
    std::atomic<std::uint64_t> nextRid{1};
    std::atomic<bool> draining{false};
    std::atomic<std::size_t> activeRequests{0};

    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels;
    std::unordered_map<std::string, std::size_t> perAddress;

    std::shared_ptr<Tunnel> find(const std::string &id);
    std::shared_ptr<Tunnel> install(const std::string &id, std::shared_ptr<Tunnel> tunnel);
    void remove(const std::string &id, const Tunnel *tunnel);
    bool trustedProxy(const std::string &address) const;
};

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
