#pragma once

#include "options.h"

#include <boost/asio/io_context.hpp>
#include <memory>

namespace relay {

struct Shared;

// The relay: one listening socket serving the host side (WebSocket "/ws?id=") and the client side
// ("/h/<id>/<path>") on a pool of threads.
class Server {
public:
    // Opens the binding store and binds the listening socket; throws when either fails.
    Server(boost::asio::io_context &context, Options options);
    ~Server();

    unsigned short port() const;
    void start();
    void stop();

private:
    boost::asio::io_context &context;
    std::shared_ptr<Shared> shared;
};

} // namespace relay
