#pragma once

#include "options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

namespace relay {

struct State;

// The relay: one listening socket serving the host side (WebSocket "/ws?id=") and the client side
// ("/h/<id>/<path>") on a pool of threads.
class Server {
public:
    // Opens and checks the binding store and binds the listening socket; throws when either fails.
    Server(boost::asio::io_context &context, Options options);
    ~Server();

    unsigned short port() const;
    void start();
    // Stops accepting, turns new requests away and gives running ones the drain time to finish; then
    // closes every tunnel and calls `done`.
    void drain(std::function<void()> done);

private:
    boost::asio::io_context &context;
    std::shared_ptr<State> state;
    boost::asio::ip::tcp::acceptor acceptor;
};

} // namespace relay
