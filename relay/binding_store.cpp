/*
 * Reduces a host's key to its digest before a store sees it, supplies the defaults for stores
 * without shared claim counts, and picks the store.
 */
#include "binding_store.h"

#include "codec.h"
#include "redis_binding_store.h"
#include "sqlite_binding_store.h"

namespace relay {

boost::asio::awaitable<BindingStore::Claim> BindingStore::claim(std::string hostId, std::string_view hostKey,
                                                                bool allowNew) {
    // The key is hashed during the call itself, not when the result is awaited, so the view
    // needn't outlive the call.
    return claimDigest(std::move(hostId), sha256(hostKey), allowNew);
}

boost::asio::awaitable<std::optional<bool>> BindingStore::takeNewClaim(std::string, std::size_t) {
    co_return std::nullopt;
}

// Matches the default takeNewClaim, which takes nothing.
boost::asio::awaitable<void> BindingStore::returnNewClaim(std::string) {
    co_return;
}

std::unique_ptr<BindingStore> openBindingStore(const Options &options,
                                               boost::asio::any_io_executor executor) {
    // A Redis setting wins even when a data file is set too.
    if (!options.redis.empty())
        return std::make_unique<RedisBindingStore>(std::move(executor), options.redis);
    return std::make_unique<SqliteBindingStore>(options.dataFile);
}

} // namespace relay
