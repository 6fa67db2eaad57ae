#pragma once

#include "binding_store.h"
#include "budget.h"
#include "claim_limiter.h"
#include "options.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace relay {

class Tunnel;

// What every connection of the relay shares. Connections run on several threads: the host table and
// the per-address counts are reached only through these methods, which take the lock themselves.
class State {
public:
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

    // The host table: the tunnel connected under an id.
    std::shared_ptr<Tunnel> find(const std::string &id);
    // Puts `tunnel` under `id`; the tunnel it replaces, if any.
    std::shared_ptr<Tunnel> install(const std::string &id, std::shared_ptr<Tunnel> tunnel);
    // Takes `tunnel` out, unless another has replaced it since.
    void remove(const std::string &id, const Tunnel *tunnel);
    // Asks every connected tunnel to close.
    void shutdownTunnels();
    bool hasTunnels();

    // Connections of one client address (block): true when one more fits --max-connections-per-address,
    // and it is counted; each counted one is given back once.
    bool takeAddressSlot(const std::string &block);
    void returnAddressSlot(const std::string &block);

    bool trustedProxy(const std::string &address) const;

private:
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels;
    std::unordered_map<std::string, std::size_t> perAddress;
};

} // namespace relay
