#pragma once

#include "budget.h"
#include "protocol/tunnel_json.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace relay {

// One relayed request, shared by the client session that waits for its answer (the consumer) and the
// tunnel that delivers the answer (the producer). Everything below the mutex is guarded by it.
struct Exchange {
    enum class Outcome { open, ended, failed };
    struct Head {
        unsigned status = 0;
        protocol::tunnel::Headers headers;
    };

    Exchange(const boost::asio::any_io_executor &clientExecutor, std::uint64_t rid, bool extended,
             std::size_t window, Reservation reservation)
        : rid(rid), extended(extended), reservation(std::move(reservation)), window(std::int64_t(window)),
          wake(clientExecutor, 1) {}

    const std::uint64_t rid;
    const bool extended; // the host speaks the tunnel extension
    std::string client;  // the client's address block, set once when opened
    const Reservation reservation;

    std::mutex mutex;
    std::optional<Head> head; // set once, taken by the client session
    bool headSeen = false;
    std::string body; // answer bytes received and not yet taken
    Outcome outcome = Outcome::open;
    bool abandoned = false;    // the client session is done with it
    std::int64_t window;       // extension: answer bytes the host may still send
    std::size_t uploading = 0; // request body bytes queued for the host and not yet written

    // Level-triggered wake-up of the client session; a pending one is enough.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    void notify() { wake.try_send(boost::system::error_code{}); }
};

} // namespace relay
