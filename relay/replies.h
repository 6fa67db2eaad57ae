#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace relay {

inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

std::string errorBody(std::string_view code);

// Everything the relay serves is someone else's content under the relay's name: browsers must not run
// it, sniff it into something runnable, or let it set cookies for the relay.
void addContentGuards(boost::beast::http::fields &fields);

// Writes a small JSON answer of the relay's own; true when it was written and the connection stays.
// The answer to a HEAD request is its head alone, with the length the body would have.
boost::asio::awaitable<bool> reply(boost::beast::tcp_stream &stream, std::chrono::seconds writeTimeout,
                                   unsigned version, bool keepAlive, boost::beast::http::status status,
                                   std::string body, bool headRequest);

// Ends a connection whose client may still be sending: stops sending, then reads and drops what still
// comes for a moment, so the client sees the answer instead of a reset.
boost::asio::awaitable<void> lingerClose(boost::beast::tcp_stream &stream);

} // namespace relay
