#include "listener.h"

#include "client_session.h"
#include "replies.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> listen(tcp::acceptor &acceptor, std::vector<asio::io_context *> contexts,
                             std::shared_ptr<State> state) {
    std::size_t next = 0;
    for (;;) {
        asio::io_context &target = *contexts[next++ % contexts.size()];
        auto [ec, socket] = co_await acceptor.async_accept(target, useTuple);
        if (ec) {
            if (!acceptor.is_open())
                co_return;
            // Out of descriptors or similar: give the system a moment instead of spinning.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(useTuple);
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        startConnection(std::move(socket), state);
    }
}

} // namespace relay
