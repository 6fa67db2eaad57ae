#pragma once

#include "binding_store.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// Where Redis listens: "HOST:PORT" (IPv6 as "[ADDR]:PORT", the port 6379 when left out) or "unix:PATH".
struct RedisAddress {
    std::string host;
    unsigned short port = 6379;
    std::string socketPath; // set for a Unix socket
};
std::optional<RedisAddress> parseRedisAddress(std::string_view text);

struct RedisReply;

// Bindings in Redis, shared by every relay that names the same server: the first claim of an id is one
// `SET sendwick-relay:binding:<id> <digest> NX`, so two relays can't both bind it. The relay's threads
// never wait on Redis: commands go out through hiredis's asynchronous interface, its socket watched by
// the relay's own event loop, and a reply that takes longer than `timeout` counts as Redis unavailable.
class RedisBindingStore : public BindingStore {
public:
    // Throws when the address can't be read or its host name can't be resolved. Connecting waits for
    // the first claim, so the relay starts (and serves hosts already admitted) while Redis is away.
    RedisBindingStore(boost::asio::any_io_executor executor, const std::string &address,
                      std::chrono::milliseconds timeout = std::chrono::seconds(2));
    ~RedisBindingStore() override;

    struct Connection;

    // Counts per address block in `sendwick-relay:claims:<block>`, for an hour from the first claim
    // counted; false also when Redis doesn't answer.
    boost::asio::awaitable<std::optional<bool>> takeNewClaim(std::string block, std::size_t perHour) override;
    boost::asio::awaitable<void> returnNewClaim(std::string block) override;

protected:
    boost::asio::awaitable<Claim> claimDigest(std::string hostId, std::string keyDigest,
                                              bool allowNew) override;

private:
    boost::asio::awaitable<RedisReply> ask(std::vector<std::string> args);
    std::shared_ptr<Connection> connection;
};

} // namespace relay
