#include "log.h"
#include "options.h"
#include "relay_server.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const relay::ParsedOptions parsed = relay::parseOptions(args, std::getenv("SENDWICK_RELAY_SECRET"));
    if (!parsed.options) {
        std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    const relay::Options &options = *parsed.options;
    const unsigned threads =
        options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());

    try {
        // One event loop per thread, none shared: a host and its clients live on one of them.
        std::vector<std::unique_ptr<boost::asio::io_context>> owned;
        std::vector<boost::asio::io_context *> contexts;
        using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
        std::vector<Guard> guards;
        for (unsigned i = 0; i < threads; ++i) {
            owned.push_back(std::make_unique<boost::asio::io_context>(1));
            contexts.push_back(owned.back().get());
            guards.push_back(boost::asio::make_work_guard(*owned.back()));
            // Makes the context's event queue and its descriptors now rather than with its first
            // connection, so the relay's idle descriptor count is what it has from the start.
            boost::asio::steady_timer warm(*owned.back());
        }
        boost::asio::io_context &context = *contexts.front();
        const auto stopAll = [&contexts] {
            for (auto *each : contexts)
                each->stop();
        };
        relay::Server server(contexts, options);
        boost::asio::signal_set signals(context, SIGINT, SIGTERM, SIGHUP);
        bool stopping = false;
        std::function<void(const boost::system::error_code &, int)> onSignal =
            [&](const boost::system::error_code &ec, int number) {
                if (ec)
                    return;
                if (number == SIGHUP) {
                    // Nothing to reload: the options are fixed for the life of the process.
                    relay::log("SIGHUP ignored");
                } else if (stopping) {
                    relay::log("stopping now");
                    stopAll();
                    return;
                } else {
                    stopping = true;
                    relay::log("stopping: finishing running requests");
                    server.drain(stopAll);
                }
                signals.async_wait(onSignal);
            };
        signals.async_wait(onSignal);
        server.start();
        // Scripts and tests wait for this line; with --port 0 it tells the port that was chosen.
        std::printf("sendwick-relay listening on %s:%u\n", options.address.c_str(), unsigned(server.port()));
        std::fflush(stdout);
        relay::log("listening on " + options.address + ":" + std::to_string(server.port()) +
                   (options.secret.empty() ? ", no host secret" : ", host secret required"));

        std::vector<std::thread> pool;
        for (unsigned i = 1; i < threads; ++i)
            pool.emplace_back([each = contexts[i]] { each->run(); });
        context.run();
        for (auto &thread : pool)
            thread.join();
    } catch (const std::exception &error) {
        relay::log(std::string("fatal: ") + error.what());
        return 1;
    }
    return 0;
}
