#pragma once

#include "budget.h"
#include "exchange.h"
#include "state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace relay {

// Request body bytes of one request that may be on their way to the host at once.
std::size_t uploadLimit();

// A message for the host: a JSON text, or a binary frame of a request body. Frames of a body keep their
// exchange so that the client session learns when they have left.
struct OutMessage {
    bool binary = false;
    std::string bytes;
    std::shared_ptr<Exchange> upload;
    bool policyClose = false; // not a message: close the tunnel with 1008
};

// A host's connection. Requests go down as "req"/"abort" messages (and, under the tunnel extension,
// body frames, "end" and window grants); answers come up as "head", "end", "err" and body data, and are
// handed to the waiting client sessions through their exchanges.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    enum class Opened { ok, closed, busy, clientBusy, noMemory };
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    Tunnel(boost::beast::tcp_stream stream, std::string id, bool extended, std::shared_ptr<State> state,
           Reservation reservation);

    const std::string id;
    const bool extended;

    // The context the tunnel runs on; its clients' sessions are moved there.
    boost::asio::any_io_executor executor() { return ws.get_executor(); }

    boost::asio::awaitable<bool>
    accept(const boost::beast::http::request<boost::beast::http::empty_body> &request);
    // Registers a new request with a fresh id and the memory it may need; `plainBody` is the body size a
    // plain tunnel gets whole. `client` is the client's address block, limited to its share of the host's
    // requests.
    std::pair<std::shared_ptr<Exchange>, Opened> open(const boost::asio::any_io_executor &clientExecutor,
                                                      bool hasBody, std::size_t plainBody,
                                                      const std::string &client);
    // Forgets a request; later messages for it are dropped.
    void forget(std::uint64_t rid);
    // Forgets a request and tells the host to stop answering it.
    void abort(std::uint64_t rid);
    // Queues a message; false once the tunnel has closed.
    boost::asio::awaitable<bool> send(OutMessage message);
    // A client session took answer bytes: a plain tunnel held back for it may read again.
    void consumed();
    void shutdown();
    // Serves the tunnel until it closes, then fails every request still waiting on it.
    boost::asio::awaitable<void> run();

private:
    boost::asio::awaitable<void> readLoop();
    boost::asio::awaitable<void> writeLoop();
    std::shared_ptr<Exchange> take(std::uint64_t rid, bool last);
    void fail(const std::shared_ptr<Exchange> &exchange, const char *why);
    void post(std::string message);
    // Returns the exchange the reader must wait for (plain tunnel, client behind), if any.
    std::shared_ptr<Exchange> onText(std::string_view text);
    void onFrame(std::string_view bytes);
    boost::asio::awaitable<void> holdFor(const std::shared_ptr<Exchange> &exchange);
    using Exchanges = std::map<std::uint64_t, std::shared_ptr<Exchange>>;
    void erase(Exchanges::iterator it);
    // Counts one message from the host against its rate; false (and the tunnel closing) beyond it.
    bool withinRate();

    Stream ws;
    std::shared_ptr<State> state;
    Reservation reservation;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OutMessage)> outbox;
    // Senders wait here for room in a full outbox, not in the outbox itself: closing a channel lets go of
    // its waiting receiver but not of its waiting senders, which would then wait for ever.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> room;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> resume;
    std::mutex mutex;
    Exchanges exchanges;
    std::unordered_map<std::string, std::size_t> perClient; // running requests per client address block
    bool closed = false;
    // Message rate, touched only on the tunnel's own thread.
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled{};
    bool flooded = false;
    bool established = false;
};

// Admits a host's WebSocket upgrade on "/ws?id=": checks the id, the relay secret and the host key's
// claim on the id, then serves the tunnel until it closes. `address` is the client address used for
// limits and the log.
boost::asio::awaitable<void> admitHost(boost::beast::tcp_stream stream,
                                       boost::beast::http::request<boost::beast::http::empty_body> request,
                                       std::shared_ptr<State> state, std::string address);

} // namespace relay
