#pragma once

#include "tunnel_wire.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The relay's side of the tunnel's text messages: reading what a host sends and writing its requests.
namespace protocol::tunnel {

// A text message from a host. "err", an unusable "head" status and undecodable "chunk" text all come out
// as `failed`: the request can't be answered.
struct HostMessage {
    enum class Kind { head, chunk, end, failed };
    Kind kind = Kind::failed;
    std::uint64_t rid = 0;
    unsigned status = 0;
    Headers headers;  // "head": only the answer headers a client may see, names in lower case
    std::string data; // "chunk": the decoded bytes
};

// None for anything that isn't a host message with a usable "rid": such messages are ignored.
std::optional<HostMessage> parseHostMessage(std::string_view text);

struct RelayedRequest {
    std::uint64_t rid = 0;
    std::string method;
    std::string path;
    Headers headers;                     // as the client sent them; hop-by-hop and relay headers are dropped
    std::optional<std::string> body;     // plain tunnel: the whole body, sent as base64
    bool stream = false;                 // extension: the body follows as data frames
    std::optional<std::uint64_t> window; // extension: the answer's first window
};

std::string requestMessage(const RelayedRequest &request);

} // namespace protocol::tunnel
