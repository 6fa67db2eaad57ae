#pragma once

#include "options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace relay {

class State;

// The relay: one listening socket serving the host side (WebSocket "/ws?id=") and the client side
// ("/h/<id>/<path>"). Each thread runs one of `contexts`; connections are spread over them as they are
// accepted, and a client's connection moves to its host's tunnel's context, so everything one host's
// traffic touches stays on one thread.
class Server {
public:
    // Opens and checks the binding store and binds the listening socket; throws when either fails. The
    // listener, the binding store and the drain run on the first context.
    Server(std::vector<boost::asio::io_context *> contexts, Options options);
    ~Server();

    unsigned short port() const;
    void start();
    // Stops accepting, turns new requests away and gives running ones the drain time to finish; then
    // closes every tunnel and calls `done`.
    void drain(std::function<void()> done);

private:
    std::vector<boost::asio::io_context *> contexts;
    boost::asio::io_context &context;
    std::shared_ptr<State> state;
    boost::asio::ip::tcp::acceptor acceptor;
};

} // namespace relay
