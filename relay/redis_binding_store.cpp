/*
 * Keeps host id bindings and hourly claim counts in Redis, so that several relay processes can
 * share them. The store's coroutines build a command and hand it to ask, which posts it to the
 * strand of one Connection and waits on a channel. There issue sends it through hiredis,
 * connecting first if needed, and a reply, a failure or a timeout fills the channel. Losing the
 * connection answers each waiting command with "no reply". Atomicity between processes comes from
 * Redis itself, through SET NX and scripts.
 */
#include "redis_binding_store.h"

#include "codec.h"
#include "log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <stdexcept>
#include <vector>

namespace relay {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Accepts unix:PATH, HOST, HOST:PORT, [IPV6] and [IPV6]:PORT, and gives nullopt for anything else,
// including an empty path or host. Without a port the one RedisAddress starts with stays. The host
// is not looked up or checked further here.
std::optional<RedisAddress> parseRedisAddress(std::string_view text) {
    RedisAddress address;
    if (text.starts_with("unix:")) {
        address.socketPath = text.substr(5);
        if (address.socketPath.empty())
            return std::nullopt;
        return address;
    }
    std::string_view host = text;
    std::string_view port;
    // For "[::1]:6380" close is 4, so host becomes "::1", rest ":6380" and port "6380". Anything
    // but a colon after the bracket is refused.
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(":"))
                return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        if (text.find(':') != colon)
            return std::nullopt; // a bare IPv6 address needs brackets
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty())
        return std::nullopt;
    address.host = host;
    // The ends_with test catches "cache:", whose port is empty: it goes on to from_chars and is
    // refused instead of quietly getting the default port.
    if (!port.empty() || text.ends_with(":")) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        address.port = static_cast<unsigned short>(value);
    }
    return address;
}

struct RedisReply {
    bool answered = false; // false: no reply (not connected, timed out, connection lost)
    int type = 0;
    std::string text;
    long long integer = 0;
};

namespace {

using Reply = RedisReply;
using Channel = asio::experimental::concurrent_channel<void(error_code, RedisReply)>;

// Two lower-case digits per byte, so 0xAF becomes "af". The bytes are read as unsigned char
// because a negative char would index outside digits. Stored digests are compared in this form, so
// changing it would stop existing bindings from matching.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

// One hiredis connection, driven on a strand of the relay's pool. hiredis tells through its event hooks
// when it wants to read or write; those become waits on its socket. Everything here runs on the strand.
struct RedisBindingStore::Connection : std::enable_shared_from_this<Connection> {
    // One command on its way. The hiredis callback and the timeout handler share it, and whichever
    // comes first delivers.
    struct Pending {
        std::shared_ptr<Channel> channel;
        asio::steady_timer timer;
        bool delivered = false;

        // Later calls do nothing, so the channel gets exactly one reply. Cancelling the timer also
        // releases its handler, which holds this same object alive.
        void deliver(Reply reply) {
            if (std::exchange(delivered, true))
                return;
            timer.cancel();
            channel->try_send(error_code(), std::move(reply));
        }
    };

    Connection(asio::any_io_executor executor, RedisAddress address, std::chrono::milliseconds timeout)
        : strand(asio::make_strand(executor)), descriptor(strand), address(std::move(address)),
          timeout(timeout) {}

    // Declared before descriptor, whose constructor uses it.
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor descriptor;
    const RedisAddress address;
    const std::chrono::milliseconds timeout;
    // Owned by hiredis and set from connect() until detach(). Null means that the next command has
    // to connect.
    redisAsyncContext *context = nullptr;
    // What hiredis wants at the moment; readArmed and writeArmed tell whether an asio wait is
    // outstanding. They differ when hiredis loses interest while a wait is still pending.
    bool reading = false;
    bool writing = false;
    bool readArmed = false;
    bool writeArmed = false;
    // Waits of a connection already gone must not touch the flags of the next one.
    std::uint64_t generation = 0;
    bool up = false;   // the last connection attempt succeeded (for logging changes only)
    bool down = false; // a failure has been logged since
    std::chrono::steady_clock::time_point retryAfter{};

    std::string where() const {
        return address.socketPath.empty() ? address.host + ":" + std::to_string(address.port)
                                          : "unix:" + address.socketPath;
    }

    // Starts a one-second pause in which connect() refuses at once. Only the first failure since
    // the last successful connection is logged, so a long outage gives one line.
    void reportDown(const std::string &why) {
        up = false;
        retryAfter = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (!std::exchange(down, true))
            log("redis " + where() + " unavailable: " + why + "; host claims are refused until it is back");
    }

    bool connect() {
        const auto now = std::chrono::steady_clock::now();
        // While Redis is away, claims fail at once instead of each trying a connection of its own.
        if (now < retryAfter)
            return false;
        redisAsyncContext *ac = address.socketPath.empty()
                                    ? redisAsyncConnect(address.host.c_str(), address.port)
                                    : redisAsyncConnectUnix(address.socketPath.c_str());
        if (!ac)
            return false;
        if (ac->err) {
            // The text lives inside ac, so it is reported before the free. The event hooks aren't
            // set yet, so this free doesn't call detach().
            reportDown(ac->errstr);
            redisAsyncFree(ac);
            return false;
        }
        error_code ec;
        descriptor.assign(ac->c.fd, ec);
        if (ec) {
            reportDown(ec.message());
            redisAsyncFree(ac);
            return false;
        }
        context = ac;
        ac->data = this;
        ac->ev.data = this;
        ac->ev.addRead = [](void *data) { static_cast<Connection *>(data)->want(true, true); };
        ac->ev.delRead = [](void *data) { static_cast<Connection *>(data)->want(true, false); };
        ac->ev.addWrite = [](void *data) { static_cast<Connection *>(data)->want(false, true); };
        ac->ev.delWrite = [](void *data) { static_cast<Connection *>(data)->want(false, false); };
        ac->ev.cleanup = [](void *data) { static_cast<Connection *>(data)->detach(); };
        redisAsyncSetConnectCallback(ac, [](const redisAsyncContext *ac, int status) {
            auto *self = static_cast<Connection *>(ac->data);
            if (status != REDIS_OK) {
                self->reportDown(ac->errstr);
            } else {
                self->down = false;
                if (!std::exchange(self->up, true))
                    log("redis " + self->where() + " connected");
            }
        });
        redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext *ac, int status) {
            if (status != REDIS_OK)
                static_cast<Connection *>(ac->data)->reportDown(ac->errstr);
        });
        // A non-blocking connect completes when the socket turns writable.
        want(false, true);
        return true;
    }

    // hiredis frees its context (and closes the socket) after this; asio must neither wait on nor close it.
    void detach() {
        reading = writing = readArmed = writeArmed = false;
        ++generation;
        context = nullptr;
        if (descriptor.is_open())
            descriptor.release();
    }

    void want(bool read, bool on) {
        (read ? reading : writing) = on;
        if (on)
            arm(read);
    }

    // An asio wait fires once, so each direction has at most one outstanding; asking again while
    // armed changes nothing.
    void arm(bool read) {
        bool &armed = read ? readArmed : writeArmed;
        if (armed || !context || !descriptor.is_open())
            return;
        armed = true;
        descriptor.async_wait(
            read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
            asio::bind_executor(strand,
                                [self = shared_from_this(), read, generation = generation](error_code ec) {
                                    if (generation != self->generation)
                                        return;
                                    (read ? self->readArmed : self->writeArmed) = false;
                                    if (ec || !self->context)
                                        return;
                                    if (read && self->reading)
                                        redisAsyncHandleRead(self->context);
                                    else if (!read && self->writing)
                                        redisAsyncHandleWrite(self->context);
                                    // The handler above may have freed the context, which detach()
                                    // turns into null, or dropped interest, so both are checked
                                    // again before the next wait.
                                    if (self->context && (read ? self->reading : self->writing))
                                        self->arm(read);
                                }));
    }

    // Drops the connection; every command waiting on it is answered "no reply".
    void drop() {
        if (context)
            redisAsyncFree(context);
    }

    // Runs on the strand. The timer's expiry is set when it is built, so the time spent connecting
    // counts against timeout as well. A command may follow connect() directly, since hiredis
    // buffers it until the socket is ready.
    void issue(const std::vector<std::string> &args, const std::shared_ptr<Channel> &channel) {
        auto pending = std::make_shared<Pending>(Pending{channel, asio::steady_timer(strand, timeout)});
        if (!context && !connect()) {
            pending->deliver({});
            return;
        }
        std::vector<const char *> argv;
        std::vector<std::size_t> lengths;
        for (const auto &arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        // Carries shared ownership through the void pointer of hiredis. The callback runs once,
        // with a null reply if the connection goes away, and its unique_ptr frees the holder.
        auto *holder = new std::shared_ptr<Pending>(pending);
        const auto onReply = [](redisAsyncContext *, void *reply, void *data) {
            std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending> *>(data));
            Reply out;
            if (const auto *r = static_cast<const redisReply *>(reply)) {
                out.answered = true;
                out.type = r->type;
                out.integer = r->integer;
                if (r->str)
                    out.text.assign(r->str, r->len);
            }
            (*held)->deliver(std::move(out));
        };
        if (redisAsyncCommandArgv(context, onReply, holder, int(argv.size()), argv.data(), lengths.data()) !=
            REDIS_OK) {
            // A refused command never gets its callback, so the holder is freed here.
            delete holder;
            pending->deliver({});
            return;
        }
        pending->timer.async_wait([self = shared_from_this(), pending](error_code ec) {
            // A timer that has already expired can't be cancelled any more, so its handler may
            // still run without an error after the reply; delivered covers that case.
            if (ec || pending->delivered)
                return;
            self->reportDown("no reply within " + std::to_string(self->timeout.count()) + " ms");
            pending->deliver({});
            // The commands behind it would wait just as long; start afresh with the next claim.
            self->drop();
        });
    }
};

namespace {
// Throws for a malformed address or a failed lookup, so the store's constructor fails too. The
// first address found is used for the store's whole life; a later change of the name's address
// isn't noticed.
RedisAddress resolved(const std::string &text) {
    auto address = parseRedisAddress(text);
    if (!address)
        throw std::runtime_error("invalid redis address: " + text);
    if (address->socketPath.empty()) {
        // Looked up once here: hiredis would resolve a name on every connection, on the event loop.
        asio::io_context lookup;
        asio::ip::tcp::resolver resolver(lookup);
        const auto results = resolver.resolve(address->host, std::to_string(address->port));
        address->host = results.begin()->endpoint().address().to_string();
    }
    return *address;
}
} // namespace

RedisBindingStore::RedisBindingStore(asio::any_io_executor executor, const std::string &address,
                                     std::chrono::milliseconds timeout)
    : connection(std::make_shared<Connection>(std::move(executor), resolved(address), timeout)) {}

RedisBindingStore::~RedisBindingStore() {
    // The relay's threads have stopped by now; nothing else touches the connection.
    connection->drop();
}

asio::awaitable<RedisReply> RedisBindingStore::ask(std::vector<std::string> args) {
    // Room for one reply, because issue may deliver before the coroutine starts to receive. The
    // channel is the concurrent kind since the strand and the caller may run on different threads.
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    asio::post(connection->strand,
               [c = connection, args = std::move(args), channel] { c->issue(args, channel); });
    auto [ec, reply] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return ec ? Reply{} : std::move(reply);
}

// The count's hour starts with its first claim, not with the clock. With perHour 10 the eleventh
// INCR gives 11, is taken back to 10 and returns 0, so refused tries don't add up. The "1" after
// the script tells EVAL that one key follows.
asio::awaitable<std::optional<bool>> RedisBindingStore::takeNewClaim(std::string block, std::size_t perHour) {
    // One step, so instances counting at once can't pass the limit together.
    static const std::string script =
        "local n = redis.call('INCR', KEYS[1]) "
        "if n == 1 then redis.call('EXPIRE', KEYS[1], 3600) end "
        "if n > tonumber(ARGV[1]) then redis.call('DECR', KEYS[1]) return 0 end "
        "return 1";
    std::vector<std::string> command{std::string("EVAL"), script, std::string("1"),
                                     "sendwick-relay:claims:" + block, std::to_string(perHour)};
    const Reply reply = co_await ask(std::move(command));
    if (reply.type == REDIS_REPLY_ERROR)
        log("redis refused a claim count: " + reply.text);
    co_return reply.answered &&reply.type == REDIS_REPLY_INTEGER &&reply.integer == 1;
}

// Gives back a claim counted by takeNewClaim. The GET guards against an expired count: DECR would
// otherwise create the key at -1 with no expiry, allowing an extra claim later.
asio::awaitable<void> RedisBindingStore::returnNewClaim(std::string block) {
    static const std::string script = "if redis.call('GET', KEYS[1]) then redis.call('DECR', KEYS[1]) end "
                                      "return 1";
    std::vector<std::string> command{std::string("EVAL"), script, std::string("1"),
                                     "sendwick-relay:claims:" + block};
    co_await ask(std::move(command));
}

// Binds the id if it is free, otherwise compares digests. If two relays claim one new id at once,
// SET NX answers OK to one, which gets bound, and nil to the other, which goes on to GET and gets
// matched or refused. Without allowNew nothing is written, and an unknown id gives limited.
asio::awaitable<BindingStore::Claim> RedisBindingStore::claimDigest(std::string hostId, std::string keyDigest,
                                                                    bool allowNew) {
    const std::string key = "sendwick-relay:binding:" + hostId;
    const std::string digest = hex(keyDigest);
    if (allowNew) {
        std::vector<std::string> command{std::string("SET"), key, digest, std::string("NX")};
        const Reply set = co_await ask(std::move(command));
        if (set.answered && set.type == REDIS_REPLY_STATUS && set.text == "OK")
            co_return Claim::bound;
        // Only nil says that the key exists. After any other answer the binding's state is
        // unknown, so the claim ends as unavailable and not as refused.
        if (!set.answered || set.type != REDIS_REPLY_NIL) {
            if (set.type == REDIS_REPLY_ERROR)
                log("redis refused a claim: " + set.text);
            co_return Claim::unavailable;
        }
    }
    std::vector<std::string> command{std::string("GET"), key};
    const Reply get = co_await ask(std::move(command));
    if (get.answered && get.type == REDIS_REPLY_NIL)
        // Bindings are never deleted, so after a refused SET NX this means someone removed it by hand.
        co_return allowNew ? Claim::unavailable : Claim::limited;
    if (!get.answered || get.type != REDIS_REPLY_STRING) {
        if (get.type == REDIS_REPLY_ERROR)
            log("redis refused a lookup: " + get.text);
        co_return Claim::unavailable;
    }
    // Both sides are hex text; digest was converted above.
    co_return equalInConstantTime(get.text, digest) ? Claim::matched : Claim::refused;
}

} // namespace relay
