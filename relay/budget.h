#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace relay {

class Budget;

// What a reservation is for; each kind but requests may use only its share of the budget.
enum class Share { heads, tunnels, requests };

// Bytes taken from the relay's memory budget, given back when this is destroyed.
class Reservation {
public:
    Reservation() = default;
    Reservation(Budget *budget, std::size_t bytes, Share share)
        : budget(budget), bytes(bytes), share(share) {}
    Reservation(Reservation &&other) noexcept
        : budget(std::exchange(other.budget, nullptr)), bytes(std::exchange(other.bytes, 0)),
          share(other.share) {}
    Reservation &operator=(Reservation &&other) noexcept {
        if (this != &other) {
            release();
            budget = std::exchange(other.budget, nullptr);
            bytes = std::exchange(other.bytes, 0);
            share = other.share;
        }
        return *this;
    }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    ~Reservation() { release(); }

    explicit operator bool() const { return budget != nullptr; }
    std::size_t size() const { return bytes; }
    // Takes over another reservation of the same kind from the same budget.
    void absorb(Reservation &&other) {
        if (!budget) {
            budget = other.budget;
            share = other.share;
        }
        bytes += std::exchange(other.bytes, 0);
        other.budget = nullptr;
    }

private:
    inline void release();
    Budget *budget = nullptr;
    std::size_t bytes = 0;
    Share share = Share::requests;
};

// One ceiling for everything the relay buffers on behalf of peers: connections' header buffers, request
// bodies and answers queued for clients. Space is reserved before it is used, so a peer that would take
// the relay past the ceiling is turned away instead.
//
// Connections whose request head hasn't arrived may hold at most a quarter of it and host tunnels at
// most half, so that what anonymous connections and idle tunnels hold always leaves room for requests to
// connected hosts, and idle tunnels leave room for new connections (and /healthz).
class Budget {
public:
    explicit Budget(std::size_t limit) : limit(limit) {}

    // An empty reservation when the bytes don't fit.
    Reservation reserve(std::size_t bytes, Share share = Share::requests) {
        if (share != Share::requests && !take(part(share), ceiling(share), bytes))
            return {};
        if (!take(used, limit, bytes)) {
            if (share != Share::requests)
                part(share) -= bytes;
            return {};
        }
        return {this, bytes, share};
    }
    std::size_t inUse() const { return used.load(); }

private:
    friend class Reservation;
    static bool take(std::atomic<std::size_t> &counter, std::size_t ceiling, std::size_t bytes) {
        std::size_t current = counter.load();
        do {
            if (bytes > ceiling || current > ceiling - bytes)
                return false;
        } while (!counter.compare_exchange_weak(current, current + bytes));
        return true;
    }
    std::atomic<std::size_t> &part(Share share) { return share == Share::heads ? heads : tunnels; }
    std::size_t ceiling(Share share) const { return share == Share::heads ? limit / 4 : limit / 2; }
    void give(std::size_t bytes, Share share) {
        if (share != Share::requests)
            part(share) -= bytes;
        used -= bytes;
    }

    const std::size_t limit;
    std::atomic<std::size_t> used{0};
    std::atomic<std::size_t> heads{0};
    std::atomic<std::size_t> tunnels{0};
};

inline void Reservation::release() {
    if (budget)
        budget->give(bytes, share);
    budget = nullptr;
    bytes = 0;
}

} // namespace relay
