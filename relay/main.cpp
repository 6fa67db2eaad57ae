/*
 * Starts the relay from its command line and runs it until a signal ends it. Options are parsed
 * first, then the server is built on one io_context, signal handling is armed, and the main thread
 * joins a pool of workers in running that context. The first SIGINT or SIGTERM drains the server
 * and a second one stops at once; both paths end in context.stop(), which lets every run() return
 * and the threads be joined.
 */
#include "log.h"
#include "options.h"
#include "relay_server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const relay::ParsedOptions parsed = relay::parseOptions(args, std::getenv("SENDWICK_RELAY_SECRET"));
    if (!parsed.options) {
        // Requested help goes to standard output, complaints about bad arguments to standard
        // error.
        std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    const relay::Options &options = *parsed.options;
    // hardware_concurrency() may return 0 when the count is unknown; the minimum of two covers
    // that as well.
    const unsigned threads =
        options.threads ? options.threads : std::max(2u, std::thread::hardware_concurrency());

    try {
        boost::asio::io_context context(static_cast<int>(threads));
        relay::Server server(context, options);
        boost::asio::signal_set signals(context, SIGINT, SIGTERM, SIGHUP);
        // Needs no lock although any pool thread may run the handler: only one signal wait is
        // outstanding at a time, so its calls never overlap.
        bool stopping = false;
        std::function<void(const boost::system::error_code &, int)> onSignal =
            [&](const boost::system::error_code &ec, int number) {
                // The wait was cancelled, so it is not armed again.
                if (ec)
                    return;
                if (number == SIGHUP) {
                    // Nothing to reload: the options are fixed for the life of the process.
                    relay::log("SIGHUP ignored");
                } else if (stopping) {
                    relay::log("stopping now");
                    context.stop();
                    return;
                } else {
                    stopping = true;
                    relay::log("stopping: finishing running requests");
                    // The context keeps running while requests finish; the callback stops it.
                    server.drain([&context] { context.stop(); });
                }
                // A wait delivers one signal only. Without this renewal the second SIGTERM, or any
                // signal after a SIGHUP, would go unnoticed here.
                signals.async_wait(onSignal);
            };
        signals.async_wait(onSignal);
        server.start();
        // Scripts and tests wait for this line; with --port 0 it tells the port that was chosen.
        std::printf("sendwick-relay listening on %s:%u\n", options.address.c_str(), unsigned(server.port()));
        // Standard output is buffered when it is a pipe, so a waiting script would not see the
        // line without this.
        std::fflush(stdout);
        relay::log("listening on " + options.address + ":" + std::to_string(server.port()) +
                   (options.secret.empty() ? ", no host secret" : ", host secret required"));

        std::vector<std::thread> pool;
        // Counts from 1 because the main thread is a worker too: with 4 threads, 3 are started
        // here.
        for (unsigned i = 1; i < threads; ++i)
            pool.emplace_back([&context] { context.run(); });
        context.run();
        for (auto &thread : pool)
            thread.join();
    } catch (const std::exception &error) {
        relay::log(std::string("fatal: ") + error.what());
        return 1;
    }
    return 0;
}
