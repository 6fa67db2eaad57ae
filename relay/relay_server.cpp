/*
 * Opens the listening socket in the constructor, spawns the accept loop in start() and winds
 * everything down in drain(). Both coroutines are spawned on the first context, and the shared
 * State links them: drain() sets its flag, watches its request count and then closes its tunnels.
 * The Server has to outlive the drain, whose coroutine keeps a plain `this`.
 */
#include "relay_server.h"

#include "listener.h"
#include "log.h"
#include "replies.h"
#include "state.h"
#include "tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Server::Server(std::vector<asio::io_context *> contexts, Options options)
    : contexts(std::move(contexts)), context(*this->contexts.front()),
      state(std::make_shared<State>(std::move(options), context.get_executor())), acceptor(context) {
    // make_address takes numeric addresses only and throws on a host name. The options are read
    // through the state because the parameter has been moved from.
    const tcp::endpoint endpoint(asio::ip::make_address(state->options.address), state->options.port);
    acceptor.open(endpoint.protocol());
    // Has to precede bind, so that a restarted relay can take the port while old connections still
    // linger.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
}

Server::~Server() = default;

unsigned short Server::port() const {
    return acceptor.local_endpoint().port();
}

void Server::start() {
    asio::co_spawn(context, listen(acceptor, contexts, state), asio::detached);
}

void Server::drain(std::function<void()> done) {
    asio::co_spawn(
        context,
        [this, done = std::move(done)]() -> asio::awaitable<void> {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            state->draining = true;
            const auto deadline = std::chrono::steady_clock::now() + state->options.drainTimeout;
            asio::steady_timer tick(context);
            // The count is polled: a last request that ends after 120 ms is noticed at the tick
            // near 150 ms.
            while (state->activeRequests > 0 && std::chrono::steady_clock::now() < deadline) {
                tick.expires_after(std::chrono::milliseconds(50));
                co_await tick.async_wait(useTuple);
            }
            if (state->activeRequests > 0)
                log(std::to_string(state->activeRequests.load()) +
                    " requests still running; stopping anyway");
            state->shutdownTunnels();
            // Each tunnel leaves the map once its loops have ended; until then it and the shared state
            // hold each other.
            const auto closing = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            for (;;) {
                if (!state->hasTunnels() || std::chrono::steady_clock::now() >= closing)
                    break;
                tick.expires_after(std::chrono::milliseconds(20));
                co_await tick.async_wait(useTuple);
            }
            done();
        },
        asio::detached);
}

} // namespace relay
