#pragma once

#include "protocol/limits.h"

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
    // Redis holding the bindings of every relay instance ("HOST:PORT" or "unix:PATH"); empty: dataFile.
    std::string redis;
    std::string secret;   // empty: hosts need no secret
    unsigned threads = 0; // 0: one per processor, at least two

    // Limits. Zero disables a count limit.
    std::size_t maxHostFrame = 128 * 1024;
    // Bodies stream to hosts that speak the tunnel extension; the plain tunnel needs them whole (base64).
    // The host API takes no body above protocol::limits::maxRequestBody.
    std::size_t maxRequestBody = protocol::limits::maxRequestBody;
    std::size_t maxPlainRequestBody = 1024 * 1024;
    // Everything buffered for peers (header buffers, bodies, queued answers) stays below this.
    std::size_t memoryBudget = 256 * 1024 * 1024;
    // First window of an answer under the tunnel extension.
    std::size_t answerWindow = protocol::limits::answerWindow;
    // New host ids one client address may claim per hour.
    std::size_t claimsPerHour = 10;
    // After SIGTERM, running requests get this long to finish.
    std::chrono::seconds drainTimeout{10};
    // Reverse proxies whose X-Forwarded-For names the client.
    std::vector<std::string> trustedProxies;
    std::size_t maxHeaderBytes = protocol::limits::maxHeaderBytes;
    std::size_t maxRequestsPerHost = protocol::limits::requestsInFlightPerHost;
    // Of a host's requests, those one client address (IPv6: /64) may have running at once.
    std::size_t maxRequestsPerClient = protocol::limits::requestsPerClient;
    // Messages a second a host may send (control frames included, large data frames not counted).
    std::size_t hostMessageRate = 10000;
    std::size_t maxConnectionsPerAddress = 64;
    // Plain tunnel: slices of an answer held for one client before the host's socket stops being read.
    std::size_t queuedSlicesPerRequest = 16;
    std::chrono::seconds headTimeout{60};
    // A request body must keep up an average of minBodyRate bytes a second, counted after bodyGrace: a body
    // that trickles in would otherwise hold one of its host's request slots for as long as it likes.
    std::chrono::seconds bodyGrace{30};
    std::size_t minBodyRate = 8 * 1024;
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
