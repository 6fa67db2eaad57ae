#pragma once

#include "state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace relay {

// Serves one accepted connection on its socket's context: HTTP requests of clients ("/h/<id>/...",
// "/healthz") until the connection ends, or a host's upgrade to its tunnel ("/ws?id="). Called on the
// listener's thread, so the connection is counted against its address and the budget in the order of
// arrival; one that doesn't fit is closed at once.
void startConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<State> state);

} // namespace relay
