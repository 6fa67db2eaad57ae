#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What travels on a host's tunnel and in client URLs: parsing and building of the JSON messages, the
// binary body frames of the tunnel extension, and the small URL and header rules around them. No I/O.
namespace relay::wire {

// The WebSocket subprotocol that switches a tunnel to per-request windows and binary body frames.
inline constexpr std::string_view tunnelProtocol = "sendwick-tunnel-2";
inline constexpr std::uint8_t dataFrameKind = 0x01;
inline constexpr std::size_t frameHeaderBytes = 9;
inline constexpr std::size_t maxFrameData = 65536;
// Request ids stay exact in every JSON reader.
inline constexpr std::uint64_t maxRid = (std::uint64_t(1) << 53) - 1;

using Headers = std::vector<std::pair<std::string, std::string>>;

// True when a Sec-WebSocket-Protocol list names the tunnel extension.
bool offersTunnelProtocol(std::string_view protocols);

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

struct Frame {
    std::uint8_t kind = 0;
    std::uint64_t rid = 0;
    std::string_view data;
};

// None when the bytes are too short to hold the frame header.
std::optional<Frame> parseFrame(std::string_view bytes);
std::string dataFrame(std::uint64_t rid, std::string_view data);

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
std::string abortMessage(std::uint64_t rid);
std::string endMessage(std::uint64_t rid);
std::string windowMessage(std::uint64_t rid, std::uint64_t bytes);

// Client target "/h/<host id><path>": the id and the path to replay, "/" when nothing follows the id.
struct ClientTarget {
    std::string hostId;
    std::string path;
};
std::optional<ClientTarget> parseClientTarget(std::string_view target);

bool validHostId(std::string_view id);
// The decoded value of the first query parameter called `name`; none when absent or badly encoded.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);
// Whether a client's request header goes down the tunnel.
bool forwardedRequestHeader(std::string_view name);
// A decimal Content-Length value, none for anything else.
std::optional<std::uint64_t> parseLength(std::string_view text);

} // namespace relay::wire
