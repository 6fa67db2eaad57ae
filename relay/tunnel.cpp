/*
 * Admits a host's WebSocket connection and carries client requests over it, many at a time, each
 * known by its rid. admitHost checks the upgrade request, claims the id, installs the tunnel in
 * the shared state and then awaits run(), which pairs a read loop with a write loop. Requests
 * enter through open(), outgoing messages pass through the bounded outbox, and answers come back
 * through onText and onFrame into the matching Exchange. The tunnel's mutex guards the request
 * tables, each exchange's own mutex guards its answer, and the two are not held together here.
 */
#include "tunnel.h"

#include "address_slot.h"
#include "codec.h"
#include "log.h"
#include "protocol/routes.h"
#include "protocol/wire_keys.h"
#include "replies.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::size_t outboxMessages = 64;
// Room for the "req" message itself: headers are limited to 16 KiB and JSON at most doubles them.
constexpr std::size_t requestMessageBytes = 64 * 1024;
constexpr std::size_t frameBytes = protocol::tunnel::frameHeaderBytes + protocol::tunnel::maxFrameData;
// Request body frames of one request queued for the host at a time, and the one being read.
constexpr std::size_t uploadFrames = 2;
} // namespace

std::size_t uploadLimit() {
    return uploadFrames * frameBytes;
}

// `room` and `resume` hold one token each and carry no data. A signal sent while nobody waits is
// kept for the next waiter, and further signals add nothing, so a wake-up between a check and the
// wait after it isn't lost.
Tunnel::Tunnel(beast::tcp_stream stream, std::string id, bool extended, std::shared_ptr<State> state,
               Reservation reservation)
    : id(std::move(id)), extended(extended), ws(std::move(stream)), state(std::move(state)),
      reservation(std::move(reservation)), outbox(ws.get_executor(), outboxMessages),
      room(ws.get_executor(), 1), resume(ws.get_executor(), 1) {}

asio::awaitable<bool> Tunnel::accept(const http::request<http::empty_body> &request) {
    const Options &options = state->options;
    // The WebSocket layer keeps its own timeouts, so the deadline of the TCP stream below it has
    // to be off or it could cut the tunnel. The last `true` in the timeout sends keep-alive pings,
    // so a quiet host that still answers isn't dropped as idle.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{options.handshakeTimeout, options.hostIdleTimeout, true});
    if (extended)
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type &response) {
            response.set(http::field::sec_websocket_protocol, protocol::tunnel::tunnelProtocol);
        }));
    ws.read_message_max(options.maxHostFrame);
    ws.auto_fragment(false);
    auto [ec] = co_await ws.async_accept(request, useTuple);
    established = !ec;
    co_return established;
}

std::pair<std::shared_ptr<Exchange>, Tunnel::Opened> Tunnel::open(const asio::any_io_executor &clientExecutor,
                                                                  bool hasBody, std::size_t plainBody,
                                                                  const std::string &client) {
    const Options &options = state->options;
    // The most this request can make the relay hold: under the extension the host never has more than
    // its window in flight; a plain tunnel is paused once the queued answer passes its share, and a body
    // for it is held raw, as base64 and inside its message at once.
    std::size_t bytes = requestMessageBytes;
    // With a body, three frames count here: two queued and one being read. On a plain tunnel a
    // body of 1000 bytes adds 1000 * 4 + 1024 = 5024: raw it takes one part, as base64 and again
    // inside the message four thirds each, about 3.7 parts in all.
    if (extended)
        bytes += options.answerWindow + (hasBody ? uploadLimit() + frameBytes : 0);
    else
        bytes += std::max<std::size_t>(1, options.queuedSlicesPerRequest) * protocol::tunnel::maxFrameData +
                 options.maxHostFrame + (hasBody ? plainBody * 4 + 1024 : 0);
    // The limits are checked and the request entered under one lock, so two openings can't both
    // take the last place. Memory is reserved last, so a request turned away by a limit takes none
    // from the budget.
    std::lock_guard lock(mutex);
    if (closed)
        return {nullptr, Opened::closed};
    const std::size_t limit = options.maxRequestsPerHost;
    if (limit && exchanges.size() >= limit)
        return {nullptr, Opened::busy};
    const auto held = perClient.find(client);
    if (options.maxRequestsPerClient && held != perClient.end() &&
        held->second >= options.maxRequestsPerClient)
        return {nullptr, Opened::clientBusy};
    Reservation memory = state->budget.reserve(bytes);
    if (!memory)
        return {nullptr, Opened::noMemory};
    auto exchange = std::make_shared<Exchange>(clientExecutor, state->nextRid.fetch_add(1), extended,
                                               options.answerWindow, std::move(memory));
    exchange->client = client;
    exchanges.emplace(exchange->rid, exchange);
    ++perClient[client];
    return {exchange, Opened::ok};
}

// Called with `mutex` held. The count goes down first because the client's name is read from the
// exchange, which the last line may free.
void Tunnel::erase(Exchanges::iterator it) {
    if (const auto held = perClient.find(it->second->client); held != perClient.end() && --held->second == 0)
        perClient.erase(held);
    exchanges.erase(it);
}

void Tunnel::forget(std::uint64_t rid) {
    std::lock_guard lock(mutex);
    if (const auto it = exchanges.find(rid); it != exchanges.end())
        erase(it);
}

void Tunnel::abort(std::uint64_t rid) {
    forget(rid);
    post(protocol::tunnel::abortMessage(rid));
}

void Tunnel::post(std::string message) {
    OutMessage out{false, std::move(message), nullptr};
    if (outbox.try_send(error_code{}, std::move(out)))
        return;
    asio::co_spawn(
        ws.get_executor(),
        [self = shared_from_this(), out = std::move(out)]() mutable -> asio::awaitable<void> {
            co_await self->send(std::move(out));
        },
        asio::detached);
}

asio::awaitable<bool> Tunnel::send(OutMessage message) {
    for (;;) {
        if (!outbox.is_open())
            co_return false;
        // The loop relies on a failed try_send leaving the message unmoved, so that the next round
        // can offer it again. Another sender may take the freed slot first, hence the retry after
        // each wake-up.
        if (outbox.try_send(error_code{}, std::move(message)))
            co_return true;
        auto [ec] = co_await room.async_receive(useTuple);
        if (ec)
            co_return false;
    }
}

void Tunnel::consumed() {
    if (!extended)
        resume.try_send(error_code{});
}

void Tunnel::shutdown() {
    // Callers may be on another thread, so the socket is touched from its own executor. Closing
    // the socket ends the pending read and closing the channels wakes whoever waits on them; run()
    // then does the cleaning up.
    asio::post(ws.get_executor(), [self = shared_from_this()] {
        error_code ignored;
        beast::get_lowest_layer(self->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(self->ws).close();
        self->outbox.close();
        self->room.close();
        self->resume.close();
    });
}

asio::awaitable<void> Tunnel::run() {
    // The && waits for both loops, so each has to end the other: the read loop closes the outbox
    // the write loop waits on, and the write loop closes the socket the read loop reads.
    if (established)
        co_await (readLoop() && writeLoop());
    outbox.close();
    room.close();
    resume.close();
    std::map<std::uint64_t, std::shared_ptr<Exchange>> orphans;
    {
        std::lock_guard lock(mutex);
        // Set under the same lock as the swap: an open() that comes later sees `closed`, and one
        // that came earlier has its exchange among the orphans, so no request is left waiting for
        // an answer.
        closed = true;
        orphans.swap(exchanges);
        perClient.clear();
    }
    // Whatever was pending on this connection can't be answered any more: a later connection of the same
    // host never sees these ids.
    for (auto &[rid, exchange] : orphans)
        fail(exchange, nullptr);
    state->remove(id, this);
}

bool Tunnel::withinRate() {
    const double rate = double(state->options.hostMessageRate);
    if (rate == 0)
        return true;
    if (flooded)
        return false;
    const auto now = std::chrono::steady_clock::now();
    // A second's worth may come at once; it refills at the rate.
    tokens = refilled == std::chrono::steady_clock::time_point{}
                 ? rate
                 : std::min(rate, tokens + std::chrono::duration<double>(now - refilled).count() * rate);
    refilled = now;
    if (tokens >= 1) {
        tokens -= 1;
        return true;
    }
    flooded = true;
    log("host " + id + " sends too many messages; closing its tunnel");
    OutMessage close;
    close.policyClose = true;
    if (!outbox.try_send(error_code{}, std::move(close))) {
        // No room for the close: the connection just ends.
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
    return false;
}

asio::awaitable<void> Tunnel::readLoop() {
    beast::flat_buffer buffer;
    // Pings and pongs are answered inside the read; they count like any message.
    ws.control_callback([this](websocket::frame_type, beast::string_view) { withinRate(); });
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, useTuple);
        if (ec)
            break;
        const auto data = buffer.data();
        const std::string_view bytes(static_cast<const char *>(data.data()), data.size());
        // Large data frames are the answers themselves: their cost is in the bytes, not the count.
        if ((ws.got_text() || bytes.size() < 16 * 1024) && !withinRate())
            continue;
        if (ws.got_text()) {
            if (const auto behind = onText(bytes))
                co_await holdFor(behind);
        } else if (extended) {
            onFrame(bytes);
        }
    }
    outbox.close();
    room.close();
}

asio::awaitable<void> Tunnel::writeLoop() {
    for (;;) {
        auto [ec, message] = co_await outbox.async_receive(useTuple);
        if (ec)
            break;
        // The receive freed a slot, so one waiting sender may try again. This comes before the
        // write, which can take long.
        room.try_send(error_code{});
        if (message.policyClose) {
            co_await ws.async_close(websocket::close_code::policy_error, useTuple);
            break;
        }
        ws.binary(message.binary);
        auto [wec, n] = co_await ws.async_write(asio::buffer(message.bytes), useTuple);
        // Done after a failed write too, so whoever waits for the upload to drain is woken either
        // way. The min keeps the unsigned count from wrapping below zero.
        if (message.upload) {
            {
                std::lock_guard lock(message.upload->mutex);
                message.upload->uploading -= std::min(message.upload->uploading, message.bytes.size());
            }
            message.upload->notify();
        }
        if (wec)
            break;
    }
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
}

std::shared_ptr<Exchange> Tunnel::take(std::uint64_t rid, bool last) {
    std::lock_guard lock(mutex);
    const auto it = exchanges.find(rid);
    if (it == exchanges.end())
        return nullptr;
    // Copied before erase() drops the table's reference. With `last`, lookup and removal share one
    // lock, so at most one message can end a request.
    auto exchange = it->second;
    if (last)
        erase(it);
    return exchange;
}

void Tunnel::fail(const std::shared_ptr<Exchange> &exchange, const char *why) {
    {
        std::lock_guard lock(exchange->mutex);
        if (exchange->outcome == Exchange::Outcome::open)
            exchange->outcome = Exchange::Outcome::failed;
    }
    exchange->notify();
    // Without a reason the connection itself is gone, so there is nobody to tell. With one,
    // abort() takes `mutex`, so callers must not hold it.
    if (why) {
        log("host " + id + " request " + std::to_string(exchange->rid) + " failed: " + why);
        abort(exchange->rid);
    }
}

std::shared_ptr<Exchange> Tunnel::onText(std::string_view text) {
    auto message = protocol::tunnel::parseHostMessage(text);
    if (!message)
        return nullptr;
    using Kind = protocol::tunnel::HostMessage::Kind;
    // Under the extension answer bodies come as frames only.
    if (extended && message->kind == Kind::chunk)
        return nullptr;
    // Both kinds finish the request, so it leaves the table now and its place under the limits is
    // free before the client has read the answer.
    const bool last = message->kind == Kind::end || message->kind == Kind::failed;
    const auto exchange = take(message->rid, last);
    if (!exchange)
        return nullptr;
    bool behind = false;
    const char *violation = nullptr;
    {
        std::lock_guard lock(exchange->mutex);
        if (exchange->outcome != Exchange::Outcome::open)
            return nullptr;
        switch (message->kind) {
        case Kind::head:
            if (exchange->headSeen)
                violation = "second head";
            else
                exchange->head = Exchange::Head{message->status, std::move(message->headers)};
            exchange->headSeen = true;
            break;
        case Kind::chunk:
            if (!exchange->headSeen) {
                violation = "body before head";
                break;
            }
            exchange->body += message->data;
            // Checked after the append, so the body may pass its share by one message, which
            // open() has counted as maxHostFrame. With queuedSlicesPerRequest at 4 the limit is
            // four times maxFrameData; 0 counts as 1.
            behind = !exchange->abandoned &&
                     exchange->body.size() > std::max<std::size_t>(1, state->options.queuedSlicesPerRequest) *
                                                 protocol::tunnel::maxFrameData;
            break;
        case Kind::end:
            exchange->outcome = exchange->headSeen ? Exchange::Outcome::ended : Exchange::Outcome::failed;
            break;
        case Kind::failed:
            exchange->outcome = Exchange::Outcome::failed;
            break;
        }
    }
    if (violation) {
        forget(exchange->rid);
        fail(exchange, violation);
        return nullptr;
    }
    exchange->notify();
    return behind ? exchange : nullptr;
}

void Tunnel::onFrame(std::string_view bytes) {
    const auto frame = protocol::tunnel::parseFrame(bytes);
    if (!frame || frame->kind != protocol::tunnel::dataFrameKind)
        return;
    const auto exchange = take(frame->rid, false);
    if (!exchange)
        return;
    const char *violation = nullptr;
    {
        std::lock_guard lock(exchange->mutex);
        if (exchange->outcome != Exchange::Outcome::open)
            return;
        if (!exchange->headSeen)
            violation = "body before head";
        else if (frame->data.size() > protocol::tunnel::maxFrameData)
            violation = "frame too large";
        else if (std::int64_t(frame->data.size()) > exchange->window)
            violation = "answer beyond its window";
        else {
            // The window is what the host may still send: with 1000 left, a frame of 600 leaves
            // 400, and a second frame of 600 is a violation.
            exchange->window -= std::int64_t(frame->data.size());
            exchange->body.append(frame->data);
        }
    }
    if (violation) {
        forget(exchange->rid);
        fail(exchange, violation);
        return;
    }
    exchange->notify();
}

// A plain tunnel has no way to slow down one answer: while a client is far behind, the whole tunnel
// waits for it rather than letting the relay's memory fill.
asio::awaitable<void> Tunnel::holdFor(const std::shared_ptr<Exchange> &exchange) {
    const std::size_t share =
        std::max<std::size_t>(1, state->options.queuedSlicesPerRequest) * protocol::tunnel::maxFrameData;
    for (;;) {
        {
            std::lock_guard lock(exchange->mutex);
            // Checked again after each wake-up: `resume` serves the whole tunnel, so the token may
            // stem from another request's progress.
            if (exchange->body.size() <= share || exchange->abandoned ||
                exchange->outcome != Exchange::Outcome::open)
                co_return;
        }
        auto [ec] = co_await resume.async_receive(useTuple);
        if (ec)
            co_return;
    }
}

asio::awaitable<void> admitHost(beast::tcp_stream stream, http::request<http::empty_body> request,
                                std::shared_ptr<State> state, std::string address) {
    const Options &options = state->options;
    const unsigned version = request.version();
    const std::string_view target = request.target();
    const auto question = target.find('?');
    const auto refuse = [&](http::status status, std::string_view code) {
        return reply(stream, options.clientWriteTimeout, version, false, status, errorBody(code),
                     request.method() == http::verb::head);
    };
    // For the target "/ws?id=abc" `question` is 3, the path "/ws" and the query "id=abc"; without
    // a '?' substr takes the whole target as the path.
    if (target.substr(0, question) != protocol::relay::tunnelPath || request.method() != http::verb::get) {
        co_await refuse(http::status::not_found, protocol::relayErrors::notFound);
        co_return;
    }
    const auto id = protocol::tunnel::queryValue(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
        protocol::relay::hostIdParameter);
    if (!id || !protocol::tunnel::validHostId(*id)) {
        co_await refuse(http::status::bad_request, protocol::relayErrors::invalidId);
        co_return;
    }
    if (!options.secret.empty()) {
        const std::string_view given = request[protocol::tunnel::secretHeader];
        // Both sides are hashed so that the comparison runs over digests of equal length. A
        // missing header reads as empty and fails here; an empty secret in the options skips the
        // check.
        if (!equalInConstantTime(sha256(given), sha256(options.secret))) {
            log("host " + *id + " from " + address + " refused: wrong or missing relay secret");
            co_await refuse(http::status::unauthorized, protocol::relayErrors::unauthorized);
            co_return;
        }
    }
    const std::string_view key = request[protocol::tunnel::hostKeyHeader];
    if (key.empty() || key.size() > 1024) {
        co_await refuse(http::status::unauthorized, protocol::relayErrors::unauthorized);
        co_return;
    }
    // Several relays sharing a store share the claim counts too; alone, the relay counts them itself.
    const std::string block = addressBlock(address);
    std::optional<bool> sharedAllowance;
    std::optional<std::chrono::steady_clock::time_point> allowance;
    std::optional<BindingStore::Claim> claim;
    // Whether the id is new is known only after the claim, so an allowance is taken beforehand and
    // given back unless the claim bound the id. An empty sharedAllowance means the store did not
    // count, and the relay's own limiter decides.
    try {
        if (options.claimsPerHour)
            sharedAllowance = co_await state->store->takeNewClaim(block, options.claimsPerHour);
        if (!sharedAllowance)
            allowance = state->claimLimiter.reserve(address);
        const bool allowNew = sharedAllowance ? *sharedAllowance : allowance.has_value();
        claim = co_await state->store->claim(*id, key, allowNew);
        if (sharedAllowance.value_or(false) && claim != BindingStore::Claim::bound)
            co_await state->store->returnNewClaim(block);
    } catch (const std::exception &error) {
        // co_await isn't allowed inside a catch block, so this only logs; `claim` stays empty when
        // claiming threw, and the host is refused below.
        log(std::string("binding store failed: ") + error.what());
    }
    if (allowance && claim != BindingStore::Claim::bound)
        state->claimLimiter.release(address, *allowance);
    if (!claim) {
        co_await refuse(http::status::internal_server_error, protocol::relayErrors::internal);
        co_return;
    }
    if (claim == BindingStore::Claim::unavailable) {
        log("host " + *id + " from " + address + " refused: binding store unavailable");
        co_await refuse(http::status::service_unavailable, protocol::relayErrors::unavailable);
        co_return;
    }
    if (claim == BindingStore::Claim::refused) {
        log("host " + *id + " from " + address + " refused: key does not match the id's binding");
        co_await refuse(http::status::forbidden, protocol::relayErrors::forbidden);
        co_return;
    }
    if (claim == BindingStore::Claim::limited) {
        log("host " + *id + " from " + address + " refused: too many new ids from this address");
        co_await refuse(http::status::too_many_requests, protocol::relayErrors::tooManyClaims);
        co_return;
    }
    if (claim == BindingStore::Claim::bound)
        log("host " + *id + " bound to its key");
    // The tunnel's read buffer holds up to one whole message.
    Reservation memory = state->budget.reserve(options.maxHostFrame, Share::tunnels);
    if (!memory || state->draining) {
        co_await refuse(http::status::service_unavailable, protocol::relayErrors::busy);
        co_return;
    }

    const bool extended =
        protocol::tunnel::offersTunnelProtocol(request[http::field::sec_websocket_protocol]);
    // Installed before the handshake completes, so requests that follow the host's "connected" are never
    // turned away; they wait in the outbox until the tunnel runs.
    auto tunnel = std::make_shared<Tunnel>(std::move(stream), *id, extended, state, std::move(memory));
    const auto previous = state->install(*id, tunnel);
    // The table already points to the new tunnel, so when the old one ends, its remove() finds
    // another pointer and leaves the entry alone.
    if (previous)
        previous->shutdown();
    if (!co_await tunnel->accept(request)) {
        // Requests may have been opened on the tunnel already; run() fails them and takes it out
        // of the table.
        co_await tunnel->run();
        co_return;
    }
    log("host " + *id + " connected from " + address + (extended ? " (tunnel extension)" : "") +
        (previous ? ", replacing its previous connection" : ""));
    co_await tunnel->run();
    log("host " + *id + " disconnected");
}

} // namespace relay
