#pragma once

#include "state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace relay {

// Serves one accepted connection: HTTP requests of clients ("/h/<id>/...", "/healthz") until the
// connection ends, or a host's upgrade to its tunnel ("/ws?id=").
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<State> state);

} // namespace relay
