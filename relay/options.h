#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace relay {

struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 8080;
    std::string dataFile = "sendwick-relay.sqlite";
    std::string secret;   // empty: hosts need no secret
    unsigned threads = 0; // 0: one per processor, at least two

    // Limits. Zero disables a count limit.
    std::size_t maxHostFrame = 128 * 1024;
    std::size_t maxRequestBody = 16 * 1024 * 1024;
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxRequestsPerHost = 32;
    std::size_t maxConnectionsPerAddress = 64;
    // Slices of an answer held for one client before the host's socket stops being read (about 1 MiB).
    std::size_t queuedSlicesPerRequest = 16;
    std::chrono::seconds headTimeout{60};
    std::chrono::seconds handshakeTimeout{15};
    std::chrono::seconds hostIdleTimeout{120};
    std::chrono::seconds clientIdleTimeout{60};
    std::chrono::seconds clientWriteTimeout{30};
};

// The parsed command line, or the text to print and the exit status when the program should not run.
struct ParsedOptions {
    std::optional<Options> options;
    std::string message;
    int exitCode = 0;
};

ParsedOptions parseOptions(const std::vector<std::string> &args, const char *secretFromEnvironment);

std::string usage();

} // namespace relay
