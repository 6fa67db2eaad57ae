#pragma once

#include "options.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// Which host key owns which host id. The first key that claims an id keeps it; only the SHA-256 digest
// of a key is stored, and digests are compared in constant time.
class BindingStore {
public:
    // `unavailable`: the store could not be asked; the host is turned away, never let in unverified.
    enum class Claim { bound, matched, refused, limited, unavailable };

    virtual ~BindingStore() = default;

    // `allowNew` false: an id nobody holds yet is not bound (Claim::limited). The key itself goes no
    // further than this call: only its digest reaches the store.
    boost::asio::awaitable<Claim> claim(std::string hostId, std::string_view hostKey, bool allowNew = true);

    // Takes one of the hour's new-id claims of a client address block where every relay sharing this
    // store counts them; nullopt when the store keeps no such counts (each relay counts its own).
    virtual boost::asio::awaitable<std::optional<bool>> takeNewClaim(std::string block, std::size_t perHour);
    // Gives back a claim taken by takeNewClaim that bound no new id.
    virtual boost::asio::awaitable<void> returnNewClaim(std::string block);

protected:
    virtual boost::asio::awaitable<Claim> claimDigest(std::string hostId, std::string keyDigest,
                                                      bool allowNew) = 0;
};

// Redis when the options name one (several relays share its bindings), otherwise the SQLite file.
std::unique_ptr<BindingStore> openBindingStore(const Options &options, boost::asio::any_io_executor executor);

} // namespace relay
