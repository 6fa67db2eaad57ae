/*
 * Runs the accept loop: every accepted socket gets a strand of its own and a detached session
 * coroutine, so a slow client does not hold up the next accept. Sessions share the relay's state
 * through a shared pointer, and an exception that escapes one ends up in the log.
 */
#include "listener.h"

#include "client_session.h"
#include "log.h"
#include "replies.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Completion handler of a session; the pointer is null when the coroutine ended normally.
void logFailure(std::exception_ptr failure) {
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        log(std::string("connection failed: ") + error.what());
    }
}
} // namespace

asio::awaitable<void> listen(tcp::acceptor &acceptor, asio::io_context &context,
                             std::shared_ptr<State> state) {
    for (;;) {
        // The new socket is bound to a fresh strand, so its session's handlers never run at the
        // same time even though several threads may run the context.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(context), useTuple);
        if (ec) {
            // A closed acceptor is the way to end this loop; any other error is taken as
            // temporary.
            if (!acceptor.is_open())
                co_return;
            // Out of descriptors or similar: give the system a moment instead of spinning.
            asio::steady_timer pause(context, std::chrono::milliseconds(100));
            co_await pause.async_wait(useTuple);
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Fetched before the call below, where the socket is moved from and argument order is
        // unspecified.
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serveConnection(std::move(socket), state), logFailure);
    }
}

} // namespace relay
