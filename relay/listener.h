#pragma once

#include "state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace relay {

// Accepts connections and starts a session for each on its own strand, until the acceptor is closed.
boost::asio::awaitable<void> listen(boost::asio::ip::tcp::acceptor &acceptor,
                                    boost::asio::io_context &context, std::shared_ptr<State> state);

} // namespace relay
