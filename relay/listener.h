#pragma once

#include "state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

namespace relay {

// Accepts connections and starts a session for each, taking the contexts in turn, until the acceptor is
// closed.
boost::asio::awaitable<void> listen(boost::asio::ip::tcp::acceptor &acceptor,
                                    std::vector<boost::asio::io_context *> contexts,
                                    std::shared_ptr<State> state);

} // namespace relay
