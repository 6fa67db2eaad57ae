#include "relay_server.h"

#include "binding_store.h"
#include "codec.h"
#include "log.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <unordered_map>

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Request = http::request<http::string_body>;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t sliceBytes = 64 * 1024;
// What an event costs in the per-request budget beyond its body bytes, so that floods of tiny
// messages are bounded too.
constexpr std::size_t eventOverhead = 256;
constexpr std::size_t maxQueuedEvents = 16384;
constexpr std::size_t maxHeadHeaderValue = 8192;
constexpr std::chrono::seconds bodyReadTimeout{120};
constexpr std::chrono::seconds lingerTimeout{20};
constexpr std::size_t lingerBytes = 64 * 1024 * 1024;
constexpr std::size_t pipelinedBytes = 64 * 1024;

struct Event {
    enum class Kind { head, chunk, end, err };
    Kind kind = Kind::err;
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;

    std::size_t cost() const { return data.size() + eventOverhead; }
};

// One relayed request, shared by the client connection that waits for its answer and the tunnel that
// delivers the answer's messages.
struct Exchange {
    Exchange(const asio::any_io_executor &clientExecutor, std::int64_t rid)
        : rid(rid), events(clientExecutor, maxQueuedEvents) {}
    const std::int64_t rid;
    asio::experimental::concurrent_channel<void(error_code, Event)> events;
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> hostWaiting{false};
    std::atomic<bool> abandoned{false};
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool validId(std::string_view id) {
    if (id.empty() || id.size() > 64)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

bool safeHeaderValue(std::string_view value) {
    return value.size() <= maxHeadHeaderValue &&
           value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return std::nullopt;
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return percentDecoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    return std::nullopt;
}

bool isHopByHop(const std::string &lowerName) {
    static const std::array<std::string_view, 10> names = {
        "connection", "keep-alive",    "proxy-connection",  "proxy-authorization",
        "te",         "trailer",       "transfer-encoding", "upgrade",
        "host",       "content-length"};
    return std::find(names.begin(), names.end(), lowerName) != names.end() ||
           lowerName.starts_with("x-relay-");
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(std::string(text));
}

std::string errorBody(std::string_view code) {
    return std::string(R"({"error":")") + std::string(code) + "\"}";
}

} // namespace

class Tunnel;

struct Shared {
    Shared(asio::io_context &context, Options opts)
        : options(std::move(opts)), store(options.dataFile), acceptor(context) {}

    const Options options;
    BindingStore store;
    tcp::acceptor acceptor;
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels;
    std::unordered_map<std::string, std::size_t> perAddress;

    std::shared_ptr<Tunnel> find(const std::string &id) {
        std::lock_guard lock(mutex);
        const auto it = tunnels.find(id);
        return it == tunnels.end() ? nullptr : it->second;
    }
    std::shared_ptr<Tunnel> install(const std::string &id, std::shared_ptr<Tunnel> tunnel) {
        std::lock_guard lock(mutex);
        return std::exchange(tunnels[id], std::move(tunnel));
    }
    void remove(const std::string &id, const Tunnel *tunnel) {
        std::lock_guard lock(mutex);
        if (const auto it = tunnels.find(id); it != tunnels.end() && it->second.get() == tunnel)
            tunnels.erase(it);
    }
    std::size_t budget() const {
        return std::max<std::size_t>(1, options.queuedSlicesPerRequest) * sliceBytes;
    }
};

// Counts the connections of one client address for as long as it lives.
class AddressSlot {
public:
    AddressSlot(Shared &shared, std::string address) : shared(shared), address(std::move(address)) {
        std::lock_guard lock(shared.mutex);
        std::size_t &count = shared.perAddress[this->address];
        if (shared.options.maxConnectionsPerAddress && count >= shared.options.maxConnectionsPerAddress)
            return;
        ++count;
        acquired = true;
    }
    ~AddressSlot() {
        std::lock_guard lock(shared.mutex);
        const auto it = shared.perAddress.find(address);
        if (it == shared.perAddress.end())
            return;
        if (acquired)
            --it->second;
        if (it->second == 0)
            shared.perAddress.erase(it);
    }
    AddressSlot(const AddressSlot &) = delete;
    AddressSlot &operator=(const AddressSlot &) = delete;
    bool acquired = false;

private:
    Shared &shared;
    std::string address;
};

// A host's connection: requests go down as "req"/"abort" messages, answers come up as
// "head"/"chunk"/"end"/"err" and are handed to the waiting client connections.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    enum class Opened { ok, closed, busy };

    Tunnel(beast::tcp_stream stream, std::string id, std::shared_ptr<Shared> shared)
        : id(std::move(id)), ws(std::move(stream)), shared(std::move(shared)), outbox(ws.get_executor(), 256),
          resume(ws.get_executor(), 1) {}

    const std::string id;

    asio::awaitable<bool> accept(const Request &request) {
        const Options &options = shared->options;
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(
            websocket::stream_base::timeout{options.handshakeTimeout, options.hostIdleTimeout, true});
        ws.read_message_max(options.maxHostFrame);
        ws.auto_fragment(false);
        auto [ec] = co_await ws.async_accept(request, use);
        established = !ec;
        co_return established;
    }

    std::pair<std::shared_ptr<Exchange>, Opened> open(const asio::any_io_executor &clientExecutor) {
        std::lock_guard lock(mutex);
        if (closed)
            return {nullptr, Opened::closed};
        const std::size_t limit = shared->options.maxRequestsPerHost;
        if (limit && exchanges.size() >= limit)
            return {nullptr, Opened::busy};
        auto exchange = std::make_shared<Exchange>(clientExecutor, nextRid++);
        exchanges.emplace(exchange->rid, exchange);
        return {exchange, Opened::ok};
    }

    void forget(std::int64_t rid) {
        std::lock_guard lock(mutex);
        exchanges.erase(rid);
    }

    // Queues a message to the host; false once the tunnel has closed.
    asio::awaitable<bool> send(std::string message) {
        auto [ec] = co_await outbox.async_send(error_code{}, std::move(message), use);
        co_return !ec;
    }

    void sendAbort(std::int64_t rid) {
        std::string message = R"({"t":"abort","rid":)" + std::to_string(rid) + "}";
        if (outbox.try_send(error_code{}, message))
            return;
        asio::co_spawn(ws.get_executor(), sendLater(shared_from_this(), std::move(message)), asio::detached);
    }

    // The client connection has written an event's bytes (or given them up).
    void consumed(Exchange &exchange, std::size_t cost) {
        exchange.queued -= cost;
        if (exchange.hostWaiting)
            resume.try_send(error_code{});
    }

    void abandon(Exchange &exchange) {
        exchange.abandoned = true;
        exchange.events.close();
        resume.try_send(error_code{});
    }

    void shutdown() {
        asio::post(ws.get_executor(), [self = shared_from_this()] {
            beast::get_lowest_layer(self->ws).close();
            self->outbox.close();
            self->resume.cancel();
        });
    }

    // Serves the tunnel until it closes, then fails the requests still waiting on it.
    asio::awaitable<void> run() {
        if (established)
            co_await (readLoop() && writeLoop());
        outbox.close();
        std::map<std::int64_t, std::shared_ptr<Exchange>> orphans;
        {
            std::lock_guard lock(mutex);
            closed = true;
            orphans.swap(exchanges);
        }
        for (auto &[rid, exchange] : orphans) {
            Event gone;
            gone.data = "host disconnected";
            exchange->events.try_send(error_code{}, std::move(gone));
        }
        shared->remove(id, this);
    }

private:
    static asio::awaitable<void> sendLater(std::shared_ptr<Tunnel> self, std::string message) {
        co_await self->send(std::move(message));
    }

    asio::awaitable<void> readLoop() {
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, use);
            if (ec)
                break;
            if (!ws.got_text())
                continue;
            const auto data = buffer.data();
            co_await handle(std::string_view(static_cast<const char *>(data.data()), data.size()));
        }
        outbox.close();
    }

    asio::awaitable<void> writeLoop() {
        for (;;) {
            auto [ec, message] = co_await outbox.async_receive(use);
            if (ec)
                break;
            ws.text(true);
            auto [wec, n] = co_await ws.async_write(asio::buffer(message), use);
            if (wec)
                break;
        }
        beast::get_lowest_layer(ws).close();
    }

    // Reads one message from the host; anything that isn't a well-formed answer message is ignored.
    asio::awaitable<void> handle(std::string_view text) {
        error_code ec;
        const json::value value = json::parse(text, ec);
        if (ec || !value.is_object())
            co_return;
        const json::object &message = value.get_object();
        const json::value *kind = message.if_contains("t");
        const json::value *ridValue = message.if_contains("rid");
        if (!kind || !kind->is_string() || !ridValue || !ridValue->is_int64())
            co_return;
        const std::int64_t rid = ridValue->get_int64();
        const json::string &t = kind->get_string();

        Event event;
        if (t == "head") {
            const json::value *status = message.if_contains("status");
            if (!status || !status->is_int64() || status->get_int64() < 200 || status->get_int64() > 599) {
                event.data = "invalid status";
            } else {
                event.kind = Event::Kind::head;
                event.status = static_cast<unsigned>(status->get_int64());
                if (const json::value *headers = message.if_contains("headers");
                    headers && headers->is_object()) {
                    for (const auto &[name, v] : headers->get_object()) {
                        const std::string key = lower(name);
                        if (!v.is_string() || !safeHeaderValue(v.get_string()))
                            continue;
                        if (key == "content-type" || key == "content-disposition" ||
                            (key == "content-length" && parseLength(v.get_string())))
                            event.headers.emplace_back(key, std::string(v.get_string()));
                    }
                }
            }
        } else if (t == "chunk") {
            const json::value *b64 = message.if_contains("b64");
            std::optional<std::string> bytes;
            if (b64 && b64->is_string())
                bytes = fromBase64(b64->get_string());
            if (bytes) {
                event.kind = Event::Kind::chunk;
                event.data = std::move(*bytes);
            } else {
                event.data = "invalid chunk";
            }
        } else if (t == "end") {
            event.kind = Event::Kind::end;
        } else if (t == "err") {
            event.data = "host error";
        } else {
            co_return;
        }
        co_await deliver(rid, std::move(event));
    }

    // Hands an event to the waiting client; while that client has more than its budget queued, the
    // host's socket is not read, so a slow client holds back its host instead of filling memory.
    asio::awaitable<void> deliver(std::int64_t rid, Event event) {
        std::shared_ptr<Exchange> exchange;
        {
            std::lock_guard lock(mutex);
            const auto it = exchanges.find(rid);
            if (it == exchanges.end())
                co_return;
            exchange = it->second;
            if (event.kind == Event::Kind::end || event.kind == Event::Kind::err)
                exchanges.erase(it);
        }
        const std::size_t cost = event.cost();
        exchange->queued += cost;
        if (!exchange->events.try_send(error_code{}, std::move(event))) {
            exchange->abandoned = true;
            co_return;
        }
        const std::size_t budget = shared->budget();
        while (exchange->queued > budget && !exchange->abandoned) {
            exchange->hostWaiting = true;
            if (exchange->queued <= budget || exchange->abandoned) {
                exchange->hostWaiting = false;
                break;
            }
            auto [ec] = co_await resume.async_receive(use);
            exchange->hostWaiting = false;
            if (ec)
                break;
        }
    }

    websocket::stream<beast::tcp_stream> ws;
    std::shared_ptr<Shared> shared;
    asio::experimental::concurrent_channel<void(error_code, std::string)> outbox;
    asio::experimental::concurrent_channel<void(error_code)> resume;
    std::mutex mutex;
    std::map<std::int64_t, std::shared_ptr<Exchange>> exchanges;
    std::int64_t nextRid = 1;
    bool closed = false;
    bool established = false;
};

namespace {

asio::awaitable<bool> reply(beast::tcp_stream &stream, const Shared &shared, unsigned version, bool keepAlive,
                            http::status status, std::string body) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(keepAlive);
    response.body() = std::move(body);
    response.prepare_payload();
    stream.expires_after(shared.options.clientWriteTimeout);
    auto [ec, n] = co_await http::async_write(stream, response, use);
    co_return !ec && keepAlive;
}

// Refuses a request body over the limit. A body of known length that isn't too large is read and dropped
// first: some clients only look at the answer once they have sent everything, and closing on them
// earlier would show them a reset connection instead of the 413.
asio::awaitable<void> refuseBody(beast::tcp_stream &stream, beast::flat_buffer &buffer, const Shared &shared,
                                 unsigned version, std::optional<std::uint64_t> remaining) {
    if (remaining && *remaining <= lingerBytes) {
        const std::size_t buffered = std::min<std::uint64_t>(buffer.size(), *remaining);
        buffer.consume(buffered);
        *remaining -= buffered;
        stream.expires_after(lingerTimeout);
        std::array<char, 16 * 1024> scratch{};
        while (*remaining > 0) {
            const std::size_t want = std::min<std::uint64_t>(scratch.size(), *remaining);
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch.data(), want), use);
            if (ec)
                co_return;
            *remaining -= n;
        }
    }
    co_await reply(stream, shared, version, false, http::status::payload_too_large, errorBody("too_large"));
}

// The next event of an exchange, none when the time limit passes first. A closed channel reads as "err".
asio::awaitable<std::optional<Event>> nextEvent(Exchange &exchange, std::chrono::seconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (exchange.events.async_receive(use) || timer.async_wait(use));
    if (result.index() == 1)
        co_return std::nullopt;
    auto [ec, event] = std::get<0>(std::move(result));
    if (ec)
        co_return Event{};
    co_return std::move(event);
}

struct Answered {
    bool keepAlive = false;
    bool hostDone = false; // the host ended the exchange itself ("end", "err" or its connection closed)
};

asio::awaitable<Answered> relayAnswer(beast::tcp_stream &stream, const Shared &shared, const Request &request,
                                      Tunnel &tunnel, Exchange &exchange) {
    const Options &options = shared.options;
    const auto head = co_await nextEvent(exchange, options.headTimeout);
    if (!head) {
        const bool keep = co_await reply(stream, shared, request.version(), request.keep_alive(),
                                         http::status::gateway_timeout, errorBody("host_timeout"));
        co_return Answered{keep, false};
    }
    tunnel.consumed(exchange, head->cost());
    if (head->kind != Event::Kind::head) {
        const bool keep = co_await reply(stream, shared, request.version(), request.keep_alive(),
                                         http::status::bad_gateway, errorBody("host_error"));
        co_return Answered{keep, head->kind != Event::Kind::chunk};
    }

    http::response<http::buffer_body> response;
    response.version(request.version());
    response.result(head->status);
    std::optional<std::uint64_t> length;
    for (const auto &[name, value] : head->headers) {
        if (name == "content-length")
            length = parseLength(value);
        else
            response.set(name, value);
    }
    const bool bodyless = request.method() == http::verb::head || head->status == 204 || head->status == 304;
    if (length)
        response.content_length(*length);
    else if (!bodyless && request.version() >= 11)
        response.chunked(true);
    response.keep_alive(request.keep_alive() && (length || bodyless || request.version() >= 11));
    response.body().data = nullptr;
    response.body().more = true;

    http::response_serializer<http::buffer_body> serializer{response};
    stream.expires_after(options.clientWriteTimeout);
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, use); ec)
        co_return Answered{false, false};

    std::uint64_t sent = 0;
    for (;;) {
        auto event = co_await nextEvent(exchange, options.headTimeout);
        if (!event)
            co_return Answered{false, false};
        if (event->kind == Event::Kind::chunk) {
            const std::size_t size = event->data.size();
            if (length && sent + size > *length) {
                tunnel.consumed(exchange, event->cost());
                co_return Answered{false, false};
            }
            if (!bodyless && size > 0) {
                response.body().data = event->data.data();
                response.body().size = size;
                response.body().more = true;
                stream.expires_after(options.clientWriteTimeout);
                auto [ec, n] = co_await http::async_write(stream, serializer, use);
                if (ec && ec != http::error::need_buffer) {
                    tunnel.consumed(exchange, event->cost());
                    co_return Answered{false, false};
                }
            }
            sent += size;
            tunnel.consumed(exchange, event->cost());
            continue;
        }
        tunnel.consumed(exchange, event->cost());
        if (event->kind != Event::Kind::end || (length && sent != *length && !bodyless))
            // The answer can't be completed: closing the connection tells the client so.
            co_return Answered{false, event->kind != Event::Kind::head};
        response.body().data = nullptr;
        response.body().size = 0;
        response.body().more = false;
        stream.expires_after(options.clientWriteTimeout);
        auto [ec, n] = co_await http::async_write(stream, serializer, use);
        co_return Answered{!ec && response.keep_alive(), true};
    }
}

// Notices a client that goes away while its answer is awaited or streamed. Bytes it sends meanwhile
// (a pipelined request) stay in the buffer for the next parse.
asio::awaitable<void> watchClient(tcp::socket &socket, beast::flat_buffer &buffer) {
    while (buffer.size() < pipelinedBytes) {
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use);
        if (ec)
            co_return;
        buffer.commit(n);
    }
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(use);
}

asio::awaitable<bool> forward(beast::tcp_stream &stream, beast::flat_buffer &buffer, Shared &shared,
                              const Request &request) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    const std::string_view rest = std::string_view(request.target()).substr(3);
    const auto cut = rest.find_first_of("/?");
    const std::string id(rest.substr(0, cut));
    std::string path = cut == std::string_view::npos ? "/" : std::string(rest.substr(cut));
    if (path.front() == '?')
        path.insert(0, "/");
    if (!validId(id))
        co_return co_await reply(stream, shared, version, keepAlive, http::status::not_found,
                                 errorBody("not_found"));

    const auto tunnel = shared.find(id);
    if (!tunnel)
        co_return co_await reply(stream, shared, version, keepAlive, http::status::bad_gateway,
                                 errorBody("host_offline"));
    auto [exchange, opened] = tunnel->open(co_await asio::this_coro::executor);
    if (opened == Tunnel::Opened::busy)
        co_return co_await reply(stream, shared, version, keepAlive, http::status::service_unavailable,
                                 errorBody("busy"));
    if (opened == Tunnel::Opened::closed)
        co_return co_await reply(stream, shared, version, keepAlive, http::status::bad_gateway,
                                 errorBody("host_offline"));

    json::object headers;
    for (const auto &field : request) {
        const std::string name(field.name_string());
        if (isHopByHop(lower(name)))
            continue;
        if (auto *existing = headers.if_contains(name); existing && existing->is_string())
            *existing = std::string(existing->get_string()) + ", " + std::string(field.value());
        else
            headers[name] = std::string(field.value());
    }
    json::object message;
    message["t"] = "req";
    message["rid"] = exchange->rid;
    message["method"] = std::string(request.method_string());
    message["path"] = path;
    message["headers"] = std::move(headers);
    if (!request.body().empty())
        message["body"] = toBase64(request.body());
    if (!co_await tunnel->send(json::serialize(message))) {
        tunnel->forget(exchange->rid);
        co_return co_await reply(stream, shared, version, keepAlive, http::status::bad_gateway,
                                 errorBody("host_offline"));
    }

    auto outcome = co_await (relayAnswer(stream, shared, request, *tunnel, *exchange) ||
                             watchClient(stream.socket(), buffer));
    Answered answered;
    if (outcome.index() == 0)
        answered = std::get<0>(outcome);
    if (!answered.hostDone) {
        tunnel->forget(exchange->rid);
        tunnel->sendAbort(exchange->rid);
    }
    tunnel->abandon(*exchange);
    co_return answered.keepAlive;
}

asio::awaitable<void> serveHost(beast::tcp_stream stream, Request request, std::shared_ptr<Shared> shared,
                                std::string address) {
    const Options &options = shared->options;
    const unsigned version = request.version();
    const std::string_view target = request.target();
    const auto question = target.find('?');
    if (target.substr(0, question) != "/ws" || request.method() != http::verb::get) {
        co_await reply(stream, *shared, version, false, http::status::not_found, errorBody("not_found"));
        co_return;
    }
    const auto id = queryValue(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1), "id");
    if (!id || !validId(*id)) {
        co_await reply(stream, *shared, version, false, http::status::bad_request, errorBody("invalid_id"));
        co_return;
    }
    if (!options.secret.empty()) {
        const std::string_view given = request["x-relay-secret"];
        if (!equalInConstantTime(sha256(given), sha256(options.secret))) {
            log("host " + *id + " from " + address + " refused: wrong or missing relay secret");
            co_await reply(stream, *shared, version, false, http::status::unauthorized,
                           errorBody("unauthorized"));
            co_return;
        }
    }
    const std::string_view key = request["x-relay-host-key"];
    if (key.empty() || key.size() > 1024) {
        co_await reply(stream, *shared, version, false, http::status::unauthorized,
                       errorBody("unauthorized"));
        co_return;
    }
    std::optional<BindingStore::Claim> claim;
    try {
        claim = shared->store.claim(*id, key);
    } catch (const std::exception &error) {
        log(std::string("binding store failed: ") + error.what());
    }
    if (!claim) {
        co_await reply(stream, *shared, version, false, http::status::internal_server_error,
                       errorBody("internal"));
        co_return;
    }
    if (claim == BindingStore::Claim::refused) {
        log("host " + *id + " from " + address + " refused: key does not match the id's binding");
        co_await reply(stream, *shared, version, false, http::status::forbidden, errorBody("forbidden"));
        co_return;
    }
    if (claim == BindingStore::Claim::bound)
        log("host " + *id + " bound to its key");

    // Installed before the handshake completes, so requests that follow the host's "connected" are
    // never turned away; they wait in the outbox until the tunnel runs.
    auto tunnel = std::make_shared<Tunnel>(std::move(stream), *id, shared);
    const auto previous = shared->install(*id, tunnel);
    if (previous)
        previous->shutdown();
    if (!co_await tunnel->accept(request)) {
        co_await tunnel->run();
        co_return;
    }
    log("host " + *id + " connected from " + address +
        (previous ? ", replacing its previous connection" : ""));
    co_await tunnel->run();
    log("host " + *id + " disconnected");
}

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<Shared> shared) {
    const Options &options = shared->options;
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec)
        co_return;
    const std::string address = endpoint.address().to_string();
    AddressSlot slot(*shared, address);
    if (!slot.acquired) {
        socket.close(ec);
        co_return;
    }
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
        parser.body_limit(options.maxRequestBody);
        stream.expires_after(first ? options.handshakeTimeout : options.clientIdleTimeout);
        first = false;
        auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use);
        if (hec == http::error::body_limit) {
            // A declared length over the limit is refused before any of the body is forwarded.
            // The parser stops inside the header here, so the declared length is read from the field.
            co_await refuseBody(stream, buffer, *shared, parser.get().version(),
                                parseLength(parser.get()[http::field::content_length]));
            co_return;
        }
        if (hec == http::error::header_limit) {
            co_await reply(stream, *shared, 11, false, http::status::request_header_fields_too_large,
                           errorBody("headers_too_large"));
            break;
        }
        if (hec) {
            if (hec.category() == make_error_code(http::error::bad_target).category() &&
                hec != http::error::end_of_stream)
                co_await reply(stream, *shared, 11, false, http::status::bad_request,
                               errorBody("bad_request"));
            break;
        }
        const auto &header = parser.get();
        if (websocket::is_upgrade(header)) {
            co_await serveHost(std::move(stream), parser.release(), shared, address);
            co_return;
        }
        if (!parser.is_done()) {
            if (beast::iequals(header[http::field::expect], "100-continue")) {
                http::response<http::empty_body> proceed{http::status::continue_, header.version()};
                stream.expires_after(options.clientWriteTimeout);
                if (auto [cec, cn] = co_await http::async_write(stream, proceed, use); cec)
                    break;
            }
            stream.expires_after(bodyReadTimeout);
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use);
            if (bec == http::error::body_limit) {
                co_await refuseBody(stream, buffer, *shared, header.version(), std::nullopt);
                co_return;
            }
            if (bec)
                break;
        }
        const Request request = parser.release();
        stream.expires_never();
        bool keep = false;
        const std::string_view target = request.target();
        if (target.starts_with("/h/"))
            keep = co_await forward(stream, buffer, *shared, request);
        else if (target == "/healthz")
            keep = co_await reply(stream, *shared, request.version(), request.keep_alive(), http::status::ok,
                                  R"({"ok":true})");
        else
            keep = co_await reply(stream, *shared, request.version(), request.keep_alive(),
                                  http::status::not_found, errorBody("not_found"));
        if (!keep)
            break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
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

asio::awaitable<void> acceptLoop(std::shared_ptr<Shared> shared, asio::io_context &context) {
    for (;;) {
        auto [ec, socket] = co_await shared->acceptor.async_accept(asio::make_strand(context), use);
        if (ec) {
            if (!shared->acceptor.is_open())
                co_return;
            // Out of descriptors or similar: give the system a moment instead of spinning.
            asio::steady_timer pause(context, std::chrono::milliseconds(100));
            co_await pause.async_wait(use);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serveConnection(std::move(socket), shared), logFailure);
    }
}

} // namespace

Server::Server(asio::io_context &context, Options options)
    : context(context), shared(std::make_shared<Shared>(context, std::move(options))) {
    const tcp::endpoint endpoint(asio::ip::make_address(shared->options.address), shared->options.port);
    shared->acceptor.open(endpoint.protocol());
    shared->acceptor.set_option(asio::socket_base::reuse_address(true));
    shared->acceptor.bind(endpoint);
    shared->acceptor.listen(asio::socket_base::max_listen_connections);
}

Server::~Server() = default;

unsigned short Server::port() const {
    return shared->acceptor.local_endpoint().port();
}

void Server::start() {
    asio::co_spawn(context, acceptLoop(shared, context), logFailure);
}

void Server::stop() {
    asio::post(context, [shared = shared] {
        error_code ignored;
        shared->acceptor.close(ignored);
        std::lock_guard lock(shared->mutex);
        for (auto &[id, tunnel] : shared->tunnels)
            tunnel->shutdown();
    });
}

} // namespace relay
