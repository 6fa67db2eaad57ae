#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace relay {

class Budget;

// Bytes taken from the relay's memory budget, given back when this is destroyed.
class Reservation {
public:
    Reservation() = default;
    Reservation(Budget *budget, std::size_t bytes) : budget(budget), bytes(bytes) {}
    Reservation(Reservation &&other) noexcept
        : budget(std::exchange(other.budget, nullptr)), bytes(std::exchange(other.bytes, 0)) {}
    Reservation &operator=(Reservation &&other) noexcept {
        if (this != &other) {
            release();
            budget = std::exchange(other.budget, nullptr);
            bytes = std::exchange(other.bytes, 0);
        }
        return *this;
    }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    ~Reservation() { release(); }

    explicit operator bool() const { return budget != nullptr; }
    std::size_t size() const { return bytes; }

private:
    inline void release();
    Budget *budget = nullptr;
    std::size_t bytes = 0;
};

// One ceiling for everything the relay buffers on behalf of peers: connections' header buffers, request
// bodies and answers queued for clients. Space is reserved before it is used, so a peer that would take
// the relay past the ceiling is turned away instead.
class Budget {
public:
    explicit Budget(std::size_t limit) : limit(limit) {}

    // An empty reservation when the bytes don't fit.
    Reservation reserve(std::size_t bytes) {
        std::size_t current = used.load();
        do {
            if (bytes > limit || current > limit - bytes)
                return {};
        } while (!used.compare_exchange_weak(current, current + bytes));
        return {this, bytes};
    }
    std::size_t inUse() const { return used.load(); }

private:
    friend class Reservation;
    const std::size_t limit;
    std::atomic<std::size_t> used{0};
};

inline void Reservation::release() {
    if (budget)
        budget->used -= bytes;
    budget = nullptr;
    bytes = 0;
}

} // namespace relay
