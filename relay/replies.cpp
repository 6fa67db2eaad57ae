/*
 * Builds the relay's own JSON answers and ends connections in an orderly way. reply() sets the
 * headers, writes under a time-out and reports whether the connection can serve another request;
 * lingerClose() is for the case where the client may still be sending. Write errors aren't thrown
 * but turn into false.
 */
#include "replies.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace relay {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {
constexpr std::chrono::seconds lingerTime{5};
constexpr std::size_t lingerBytes = 64 * 1024 * 1024;
} // namespace

// The code goes in unescaped, so it must hold no quotes or backslashes: busy gives
// {"error":"busy"}.
std::string errorBody(std::string_view code) {
    return std::string(R"({"error":")") + std::string(code) + "\"}";
}

void addContentGuards(http::fields &fields) {
    fields.set("Content-Security-Policy", "sandbox");
    fields.set("X-Content-Type-Options", "nosniff");
    fields.erase(http::field::set_cookie);
}

boost::asio::awaitable<bool> reply(beast::tcp_stream &stream, std::chrono::seconds writeTimeout,
                                   unsigned version, bool keepAlive, http::status status, std::string body,
                                   bool headRequest) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    addContentGuards(response.base());
    response.keep_alive(keepAlive);
    response.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is set and before a
    // HEAD answer drops it.
    response.prepare_payload();
    stream.expires_after(writeTimeout);
    if (headRequest) {
        http::response_serializer<http::string_body> serializer{response};
        auto [ec, n] = co_await http::async_write_header(stream, serializer, useTuple);
        co_return !ec && keepAlive;
    }
    auto [ec, n] = co_await http::async_write(stream, response, useTuple);
    co_return !ec && keepAlive;
}

boost::asio::awaitable<void> lingerClose(beast::tcp_stream &stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    // Set once, before the loop: the five seconds cover all reads together, so a client that
    // trickles bytes can't extend them. The byte limit ends the loop earlier for a fast sender.
    stream.expires_after(lingerTime);
    std::array<char, 4096> scratch{};
    std::size_t dropped = 0;
    while (dropped < lingerBytes) {
        auto [rec, n] = co_await stream.async_read_some(boost::asio::buffer(scratch), useTuple);
        if (rec)
            break;
        dropped += n;
    }
    stream.close();
}

} // namespace relay
