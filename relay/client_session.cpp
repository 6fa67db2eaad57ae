#include "client_session.h"

#include "active_request.h"
#include "address_slot.h"
#include "log.h"
#include "protocol/routes.h"
#include "protocol/wire_keys.h"
#include "replies.h"
#include "tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <unistd.h>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using HeaderParser = http::request_parser<http::empty_body>;

namespace {

constexpr std::chrono::seconds bodyReadTimeout{120};
// Bytes a client may send ahead (a pipelined request) while its answer is streamed.
constexpr std::size_t pipelinedBytes = 8 * 1024;

// What a client connection is taken to hold with a read buffer of `capacity` bytes: the buffer, the
// parsed fields (at most as large) and the session itself.
std::size_t connectionBytes(std::size_t capacity) {
    return std::max<std::size_t>(2048, 2 * capacity + 1024);
}

// What the access log says about one request.
struct Access {
    std::string method;
    std::string hostId = "-";
    unsigned status = 0;
    std::uint64_t bytes = 0;
};

// The client's address: the connection's, or the last hop of X-Forwarded-For when the connection comes
// from a proxy the operator trusts. That proxy adds its entry last (a line of its own, or appended to
// the last line); whatever comes before it was written by the client.
std::string clientAddress(const State &state, const std::string &peer, const http::fields &fields) {
    if (!state.trustedProxy(peer))
        return peer;
    std::string_view forwarded;
    for (auto [it, end] = fields.equal_range("x-forwarded-for"); it != end; ++it)
        forwarded = it->value();
    if (forwarded.empty())
        return peer;
    std::string_view last = forwarded.substr(forwarded.rfind(',') + 1);
    while (!last.empty() && last.front() == ' ')
        last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ')
        last.remove_suffix(1);
    error_code ec;
    const auto address = asio::ip::make_address(last, ec);
    return ec ? peer : address.to_string();
}

// Waits for the exchange to change or the time limit to pass; false on the time limit.
asio::awaitable<bool> awaitChange(Exchange &exchange, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first of the two to complete cancels the other. A true result promises no particular
    // change, so callers check the exchange again in a loop.
    auto result = co_await (exchange.wake.async_receive(useTuple) || timer.async_wait(useTuple));
    co_return result.index() == 0;
}

// When a request body must have arrived: after the grace time, its bytes must keep up an average of the
// minimum rate, so a client can't hold a request slot open by trickling. Time spent waiting for the host
// to take what was sent is not the client's and is not counted.
class BodyClock {
public:
    explicit BodyClock(const Options &options)
        : start(std::chrono::steady_clock::now()), grace(options.bodyGrace), rate(options.minBodyRate) {}

    // The deadline for the body to reach `received` bytes.
    std::chrono::steady_clock::time_point due(std::size_t received) const {
        // With a grace of 10 s, a rate of 1000 bytes/s and 3 s paused, 5000 bytes are due 10 + 3 +
        // 5 = 18 s after the start.
        const auto allowed = std::chrono::duration<double>(double(received) / double(rate));
        return start + paused + grace +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowed);
    }
    void pause(std::chrono::steady_clock::duration length) { paused += length; }

private:
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration paused{};
    std::chrono::seconds grace;
    std::size_t rate;
};

// Notices a client that goes away while its answer is awaited or streamed. Bytes it sends meanwhile
// (a pipelined request) stay in the buffer for the next parse. `gone` is set once the connection has
// ended: the answer may have completed at the same moment, and the end of a stream is reported only
// once, so reading on for a next request would wait out the idle time on a closed connection.
asio::awaitable<void> watchClient(tcp::socket &socket, beast::flat_buffer &buffer, bool &gone) {
    // Reads the socket directly and not through `stream`, so the deadlines set for writing the
    // answer don't govern this wait.
    while (buffer.size() < pipelinedBytes) {
        auto [ec, n] =
            co_await socket.async_read_some(buffer.prepare(pipelinedBytes - buffer.size()), useTuple);
        if (ec) {
            // An aborted read is what cancellation gives when the answer finishes first. It says
            // nothing about the client, so `gone` stays false and the connection can be kept.
            gone = ec != asio::error::operation_aborted;
            co_return;
        }
        buffer.commit(n);
    }
    // The buffer is full, but returning would complete the `||` in `forward` and cancel the
    // answer, so this waits until it is cancelled itself. From here on a client's departure shows
    // only when a write fails.
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(useTuple);
}

void logFailure(std::exception_ptr failure) {
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        log(std::string("connection failed: ") + error.what());
    }
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<State> state, std::string peer,
            std::unique_ptr<AddressSlot> slot, Reservation memory)
        : state(std::move(state)), options(this->state->options), peer(std::move(peer)),
          stream(std::move(socket)), buffer(options.maxHeaderBytes + 16 * 1024), slot(std::move(slot)),
          memory(std::move(memory)) {}

    // Serves requests until the connection ends. `pending` is a request whose head was read on another
    // context before the connection was handed over to this one.
    asio::awaitable<void> run(std::unique_ptr<HeaderParser> pending = nullptr) {
        bool first = !pending;
        for (;;) {
            std::unique_ptr<HeaderParser> owned = std::move(pending);
            error_code ec;
            if (!owned) {
                owned = std::make_unique<HeaderParser>();
                owned->header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
                // Body limits depend on the route and the host; they are applied once both are known.
                owned->body_limit(boost::none);
                stream.expires_after(first ? options.handshakeTimeout : options.clientIdleTimeout);
                first = false;
                ec = co_await readHead(*owned);
            }
            HeaderParser &parser = *owned;
            if (ec == asio::error::no_buffer_space) {
                co_await reply(stream, options.clientWriteTimeout, 11, false,
                               http::status::service_unavailable, errorBody(protocol::relayErrors::busy),
                               false);
                break;
            }
            if (ec == http::error::header_limit) {
                co_await reply(stream, options.clientWriteTimeout, 11, false,
                               http::status::request_header_fields_too_large,
                               errorBody(protocol::relayErrors::headersTooLarge), false);
                break;
            }
            if (ec) {
                if (ec.category() == make_error_code(http::error::bad_target).category() &&
                    ec != http::error::end_of_stream)
                    co_await reply(stream, options.clientWriteTimeout, 11, false, http::status::bad_request,
                                   errorBody(protocol::relayErrors::badRequest), false);
                break;
            }
            const std::string address = clientAddress(*state, peer, parser.get());
            client = address;
            if (beast::websocket::is_upgrade(parser.get())) {
                co_await admitHost(std::move(stream), parser.release(), state, address);
                co_return;
            }
            const auto started = std::chrono::steady_clock::now();
            Access access;
            access.method = std::string(parser.get().method_string());
            const bool keep = co_await serve(parser, access);
            if (moveTo) {
                handOver(std::move(owned));
                co_return;
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            log("access " + address + " " + access.method + " " + access.hostId + " " +
                (access.status ? std::to_string(access.status) : std::string("-")) + " " +
                std::to_string(access.bytes) + " " + std::to_string(ms.count()) + "ms");
            if (!keep)
                co_return; // closed by serve
        }
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.close();
    }

private:
    // Reads a request head. The buffer grows with what arrives, and the connection's reservation with
    // it, within the budget's share for unfinished heads: connections that hold a head open cost what
    // they sent, and can't take the room kept for requests. no_buffer_space when that share is full.
    asio::awaitable<error_code> readHead(HeaderParser &parser) {
        while (!parser.is_header_done()) {
            auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, useTuple);
            if (ec)
                co_return ec;
            const std::size_t needed = connectionBytes(buffer.capacity());
            if (needed > memory.size()) {
                Reservation more = state->budget.reserve(needed - memory.size(), Share::heads);
                if (!more)
                    co_return asio::error::no_buffer_space;
                memory.absorb(std::move(more));
            }
        }
        co_return error_code{};
    }

    // Moves the connection, what was read ahead of it and its limits to the context of the tunnel its
    // request names, where a new session serves that request and the ones after it.
    void handOver(std::unique_ptr<HeaderParser> parser) {
        const auto target = *std::exchange(moveTo, std::nullopt);
        error_code ec;
        const auto protocol = stream.socket().local_endpoint(ec).protocol();
        if (ec) {
            closeNow();
            return;
        }
        stream.expires_never();
        const auto native = stream.socket().release(ec);
        if (ec) {
            closeNow();
            return;
        }
        tcp::socket moved(target);
        moved.assign(protocol, native, ec);
        if (ec) {
            ::close(native);
            return;
        }
        auto next =
            std::make_shared<Session>(std::move(moved), state, peer, std::move(slot), std::move(memory));
        next->buffer = std::move(buffer);
        asio::co_spawn(
            target,
            [next, parser = std::move(parser)]() mutable -> asio::awaitable<void> {
                co_await next->run(std::move(parser));
            },
            logFailure);
    }

    // Answers one request; false when the connection has been closed.
    asio::awaitable<bool> serve(HeaderParser &parser, Access &access) {
        const auto &header = parser.get();
        const std::string_view target = header.target();
        headRequest = header.method() == http::verb::head;
        if (state->draining)
            co_return co_await early(parser, access, http::status::service_unavailable,
                                     protocol::relayErrors::stopping);
        if (target.starts_with(protocol::relay::clientPrefix))
            co_return co_await forward(parser, access);
        if (target == protocol::relay::healthPath)
            co_return co_await early(parser, access, http::status::ok, {}, R"({"ok":true})");
        co_return co_await early(parser, access, http::status::not_found, protocol::relayErrors::notFound);
    }

    // An answer of the relay's own, given without reading any request body: the connection stays only
    // when there is none.
    asio::awaitable<bool> early(HeaderParser &parser, Access &access, http::status status,
                                std::string_view code, std::string body = {}) {
        // With only the header read, the parser is done exactly when no body follows.
        const bool hasBody = !parser.is_done();
        access.status = unsigned(status);
        if (body.empty())
            body = errorBody(code);
        access.bytes = headRequest ? 0 : body.size();
        const bool keepAlive = parser.get().keep_alive() && !hasBody && !state->draining;
        const bool keep = co_await answer(parser.get().version(), keepAlive, status, std::move(body));
        // Closing a socket with unread input can reset the connection and lose the answer before
        // the client has read it, so a request whose body is still arriving gets the lingering
        // close.
        if (!keep && hasBody)
            co_await lingerClose(stream);
        else if (!keep)
            closeNow();
        co_return keep;
    }

    // 413 for a body over its limit, found while reading it: what is left of it is drained, not answered.
    asio::awaitable<bool> refuseTooLarge(Access &access, unsigned version) {
        access.status = 413;
        co_await answer(version, false, http::status::payload_too_large,
                        errorBody(protocol::relayErrors::tooLarge));
        co_await lingerClose(stream);
        co_return false;
    }

    asio::awaitable<bool> forward(HeaderParser &parser, Access &access) {
        const auto &header = parser.get();
        const auto target = protocol::tunnel::parseClientTarget(header.target());
        if (!target)
            co_return co_await early(parser, access, http::status::not_found,
                                     protocol::relayErrors::notFound);
        access.hostId = target->hostId;
        const auto tunnel = state->find(target->hostId);
        if (!tunnel)
            co_return co_await early(parser, access, http::status::bad_gateway,
                                     protocol::relayErrors::hostOffline);
        if (tunnel->executor() != stream.get_executor()) {
            moveTo = tunnel->executor();
            co_return true;
        }

        const bool hasBody = !parser.is_done();
        const auto length = parser.content_length();
        const std::size_t limit = tunnel->extended
                                      ? options.maxRequestBody
                                      : std::min(options.maxRequestBody, options.maxPlainRequestBody);
        if (hasBody && length && *length > limit)
            co_return co_await early(parser, access, http::status::payload_too_large,
                                     protocol::relayErrors::tooLarge);
        auto [exchange, opened] = tunnel->open(co_await asio::this_coro::executor, hasBody,
                                               length ? std::size_t(*length) : limit, addressBlock(client));
        if (opened == Tunnel::Opened::busy || opened == Tunnel::Opened::clientBusy ||
            opened == Tunnel::Opened::noMemory)
            co_return co_await early(parser, access, http::status::service_unavailable,
                                     protocol::relayErrors::busy);
        if (opened == Tunnel::Opened::closed)
            co_return co_await early(parser, access, http::status::bad_gateway,
                                     protocol::relayErrors::hostOffline);
        ActiveRequest active(*state);

        const unsigned version = header.version();
        const bool keepAlive = header.keep_alive();
        const bool headRequest = header.method() == http::verb::head;
        protocol::tunnel::RelayedRequest request;
        request.rid = exchange->rid;
        request.method = std::string(header.method_string());
        request.path = target->path;
        for (const auto &field : header)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (tunnel->extended) {
            request.window = options.answerWindow;
            request.stream = hasBody;
        }

        if (hasBody && beast::iequals(header[http::field::expect], "100-continue")) {
            http::response<http::empty_body> proceed{http::status::continue_, version};
            stream.expires_after(options.clientWriteTimeout);
            if (auto [ec, n] = co_await http::async_write(stream, proceed, useTuple); ec) {
                tunnel->forget(exchange->rid);
                co_return closeNow();
            }
        }
        // A plain tunnel takes the body whole, so it is read (within its limit) before the request goes.
        if (hasBody && !tunnel->extended) {
            http::request_parser<http::string_body> whole{std::move(parser)};
            whole.body_limit(limit);
            stream.expires_at(BodyClock(options).due(length ? std::size_t(*length) : limit));
            auto [ec, n] = co_await http::async_read(stream, buffer, whole, useTuple);
            if (ec) {
                tunnel->forget(exchange->rid);
                if (ec == http::error::body_limit)
                    co_return co_await refuseTooLarge(access, version);
                co_return closeNow();
            }
            request.body = std::move(whole.get().body());
        }
        OutMessage requestOut{false, protocol::tunnel::requestMessage(request), nullptr};
        const bool requestSent = co_await tunnel->send(std::move(requestOut));
        if (!requestSent) {
            tunnel->forget(exchange->rid);
            access.status = 502;
            co_return co_await answer(version, keepAlive && !hasBody, http::status::bad_gateway,
                                      errorBody(protocol::relayErrors::hostOffline));
        }
        request = {};

        if (hasBody && tunnel->extended) {
            const auto uploaded = co_await upload(parser, *tunnel, exchange, limit);
            if (uploaded != Uploaded::done) {
                tunnel->abort(exchange->rid);
                abandon(*tunnel, *exchange);
                if (uploaded == Uploaded::tooLarge)
                    co_return co_await refuseTooLarge(access, version);
                co_return closeNow();
            }
        }

        Answered answered;
        bool clientGone = false;
        co_await (relayAnswer(*tunnel, *exchange, version, keepAlive, headRequest, access, answered) ||
                  watchClient(stream.socket(), buffer, clientGone));
        if (!answered.hostDone)
            tunnel->abort(exchange->rid);
        abandon(*tunnel, *exchange);
        if (!answered.keepAlive || clientGone)
            co_return closeNow();
        co_return true;
    }

    // `tooLarge` still gets a 413; `failed` closes the connection without an answer.
    enum class Uploaded { done, tooLarge, failed };

    // Streams a request body to an extension host as data frames, a few frames at a time, then "end".
    asio::awaitable<Uploaded> upload(HeaderParser &parser, Tunnel &tunnel,
                                     const std::shared_ptr<Exchange> &exchange, std::size_t limit) {
        http::request_parser<http::buffer_body> body{std::move(parser)};
        body.body_limit(limit);
        std::string piece(protocol::tunnel::maxFrameData, '\0');
        BodyClock clock(options);
        std::size_t received = 0;
        const std::size_t expected = body.content_length() ? std::size_t(*body.content_length()) : limit;
        while (!body.is_done()) {
            for (;;) {
                {
                    std::lock_guard lock(exchange->mutex);
                    if (exchange->outcome != Exchange::Outcome::open)
                        co_return Uploaded::failed;
                    if (exchange->uploading + protocol::tunnel::frameHeaderBytes + piece.size() <=
                        uploadLimit())
                        break;
                }
                const auto waitStart = std::chrono::steady_clock::now();
                if (!co_await awaitChange(*exchange, bodyReadTimeout))
                    co_return Uploaded::failed;
                clock.pause(std::chrono::steady_clock::now() - waitStart);
            }
            body.get().body().data = piece.data();
            body.get().body().size = piece.size();
            // The next piece is due when the body's average rate would fall below the minimum, and never
            // later than the idle limit for one piece.
            stream.expires_at(std::min(clock.due(std::min(received + piece.size(), expected)),
                                       std::chrono::steady_clock::now() + bodyReadTimeout));
            auto [ec, n] = co_await http::async_read(stream, buffer, body, useTuple);
            if (ec == http::error::body_limit)
                co_return Uploaded::tooLarge;
            if (ec && ec != http::error::need_buffer)
                co_return Uploaded::failed;
            const std::size_t got = piece.size() - body.get().body().size;
            received += got;
            if (got == 0)
                continue;
            std::string frame =
                protocol::tunnel::dataFrame(exchange->rid, std::string_view(piece).substr(0, got));
            {
                std::lock_guard lock(exchange->mutex);
                exchange->uploading += frame.size();
            }
            OutMessage frameOut{true, std::move(frame), exchange};
            const bool frameSent = co_await tunnel.send(std::move(frameOut));
            if (!frameSent)
                co_return Uploaded::failed;
        }
        stream.expires_never();
        OutMessage endOut{false, protocol::tunnel::endMessage(exchange->rid), nullptr};
        const bool endSent = co_await tunnel.send(std::move(endOut));
        if (!endSent)
            co_return Uploaded::failed;
        co_return Uploaded::done;
    }

    // Filled in through a reference and not returned, because `relayAnswer` can be cancelled
    // midway; the values set so far then stand.
    struct Answered {
        // Stays false on each early return after the head is sent, so an answer cut short closes
        // the connection.
        bool keepAlive = false;
        bool hostDone = false; // the host ended the exchange itself, or it failed on the relay's side
    };

    // Waits for the answer's head, then streams its body to the client, granting the host more window
    // as the client takes it.
    asio::awaitable<void> relayAnswer(Tunnel &tunnel, Exchange &exchange, unsigned version, bool keepAlive,
                                      bool headRequest, Access &access, Answered &answered) {
        std::optional<Exchange::Head> head;
        const auto deadline = std::chrono::steady_clock::now() + options.headTimeout;
        for (;;) {
            bool over = false;
            {
                std::lock_guard lock(exchange.mutex);
                if (exchange.head)
                    head = std::move(exchange.head);
                over = exchange.outcome != Exchange::Outcome::open;
            }
            if (head || over)
                break;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero() ||
                !co_await awaitChange(exchange, left)) {
                access.status = 504;
                answered.keepAlive = co_await answer(version, keepAlive, http::status::gateway_timeout,
                                                     errorBody(protocol::relayErrors::hostTimeout));
                co_return;
            }
        }
        if (!head) {
            answered.hostDone = true;
            access.status = 502;
            answered.keepAlive = co_await answer(version, keepAlive, http::status::bad_gateway,
                                                 errorBody(protocol::relayErrors::hostError));
            co_return;
        }

        http::response<http::buffer_body> response;
        response.version(version);
        response.result(head->status);
        std::optional<std::uint64_t> length;
        for (const auto &[name, value] : head->headers) {
            if (name == "content-length")
                length = protocol::tunnel::parseLength(value);
            else
                response.set(name, value);
        }
        addContentGuards(response.base());
        const bool bodyless = headRequest || head->status == 204 || head->status == 304;
        if (length)
            response.content_length(*length);
        else if (!bodyless && version >= 11)
            response.chunked(true);
        response.keep_alive(keepAlive && (length || bodyless || version >= 11));
        response.body().data = nullptr;
        response.body().more = true;
        access.status = head->status;

        http::response_serializer<http::buffer_body> serializer{response};
        stream.expires_after(options.clientWriteTimeout);
        if (auto [ec, n] = co_await http::async_write_header(stream, serializer, useTuple); ec)
            co_return;

        std::uint64_t sent = 0;
        std::size_t ungranted = 0;
        std::string data;
        for (;;) {
            data.clear();
            Exchange::Outcome outcome;
            {
                std::lock_guard lock(exchange.mutex);
                data.swap(exchange.body);
                outcome = exchange.outcome;
            }
            if (!data.empty()) {
                tunnel.consumed();
                if (length && sent + data.size() > *length)
                    co_return; // more than announced: the answer can't be completed
                if (!bodyless) {
                    response.body().data = data.data();
                    response.body().size = data.size();
                    response.body().more = true;
                    stream.expires_after(options.clientWriteTimeout);
                    auto [ec, n] = co_await http::async_write(stream, serializer, useTuple);
                    if (ec && ec != http::error::need_buffer)
                        co_return;
                }
                sent += data.size();
                access.bytes = sent;
                if (exchange.extended && outcome == Exchange::Outcome::open) {
                    ungranted += data.size();
                    if (ungranted >= options.answerWindow / 2) {
                        {
                            std::lock_guard lock(exchange.mutex);
                            exchange.window += std::int64_t(ungranted);
                        }
                        OutMessage grant{false, protocol::tunnel::windowMessage(exchange.rid, ungranted),
                                         nullptr};
                        const bool granted = co_await tunnel.send(std::move(grant));
                        if (!granted)
                            co_return;
                        ungranted = 0;
                    }
                }
                continue;
            }
            if (outcome == Exchange::Outcome::failed) {
                // Closing the connection tells the client the answer is incomplete.
                answered.hostDone = true;
                co_return;
            }
            if (outcome == Exchange::Outcome::ended) {
                answered.hostDone = true;
                if (length && sent != *length && !bodyless)
                    co_return;
                response.body().data = nullptr;
                response.body().size = 0;
                response.body().more = false;
                stream.expires_after(options.clientWriteTimeout);
                auto [ec, n] = co_await http::async_write(stream, serializer, useTuple);
                answered.keepAlive = !ec && response.keep_alive() && !state->draining;
                co_return;
            }
            if (!co_await awaitChange(exchange, options.headTimeout))
                co_return;
        }
    }

    // Runs after failed uploads and after each answer, complete or not. Flag and buffer change
    // under one lock, so the tunnel side sees either a live exchange or one marked and emptied.
    void abandon(Tunnel &tunnel, Exchange &exchange) {
        {
            std::lock_guard lock(exchange.mutex);
            exchange.abandoned = true;
            exchange.body.clear();
            // `clear` alone would keep the string's capacity allocated.
            exchange.body.shrink_to_fit();
        }
        tunnel.consumed();
    }

    // An answer of the relay's own to the current request.
    asio::awaitable<bool> answer(unsigned version, bool keepAlive, http::status status, std::string body) {
        return reply(stream, options.clientWriteTimeout, version, keepAlive, status, std::move(body),
                     headRequest);
    }

    // Returns false so that callers can pass it straight on as "connection closed". Errors are
    // ignored because the client may be gone already.
    bool closeNow() {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
        return false;
    }

    std::shared_ptr<State> state;
    const Options &options;
    const std::string peer;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::unique_ptr<AddressSlot> slot;
    Reservation memory;                          // the connection's header buffer and parsed fields
    std::string client;                          // the client's address for the current request
    bool headRequest = false;                    // the request being answered is HEAD
    std::optional<asio::any_io_executor> moveTo; // set by a request for a host on another context
};

} // namespace

void startConnection(tcp::socket socket, std::shared_ptr<State> state) {
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec)
        return;
    auto address = endpoint.address();
    // On a dual-stack socket IPv4 clients show up as ::ffff:a.b.c.d; they are limited as IPv4 addresses.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const std::string peer = address.to_string();
    auto slot = std::make_unique<AddressSlot>(*state, peer);
    // The session and its first, small read buffer; more is reserved as the head arrives.
    Reservation memory = state->budget.reserve(connectionBytes(0), Share::heads);
    if (!slot->acquired || !memory) {
        socket.close(ec);
        return;
    }
    auto executor = socket.get_executor();
    auto session =
        std::make_shared<Session>(std::move(socket), state, peer, std::move(slot), std::move(memory));
    asio::co_spawn(
        executor, [session]() -> asio::awaitable<void> { co_await session->run(); }, logFailure);
}

} // namespace relay
