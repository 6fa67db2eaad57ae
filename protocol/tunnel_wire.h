#pragma once

#include "protocol/limits.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A host's tunnel to the relay: the kinds and keys of its JSON text messages, the binary body frames of
// the tunnel extension, the messages either end writes, and the small URL and header rules around them.
// No I/O and no JSON library: the readers of text messages are in tunnel_json.h (the relay's) and in the
// host's tunnel client, both held to the vectors in protocol/vectors/tunnel.
namespace protocol::tunnel {

// The WebSocket subprotocol that switches a tunnel to per-request windows and binary body frames.
inline constexpr std::string_view tunnelProtocol = "sendwick-tunnel-2";
// The host's tunnel request names it with these headers.
inline constexpr std::string_view hostKeyHeader = "x-relay-host-key";
inline constexpr std::string_view secretHeader = "x-relay-secret";

// Text messages: one JSON object each, its kind under "t", the request it belongs to under "rid".
namespace key {
inline constexpr std::string_view kind = "t";
inline constexpr std::string_view rid = "rid";
inline constexpr std::string_view method = "method";   // req
inline constexpr std::string_view path = "path";       // req: what follows "/h/<id>", query included
inline constexpr std::string_view headers = "headers"; // req, head
inline constexpr std::string_view body = "body";       // req, plain tunnel: the whole body in base64
inline constexpr std::string_view window = "win";      // req, extension: the answer's first window
inline constexpr std::string_view stream = "stream";   // req, extension: the body follows as frames
inline constexpr std::string_view bytes = "n";         // win: bytes granted
inline constexpr std::string_view status = "status";   // head
inline constexpr std::string_view base64 = "b64";      // chunk
inline constexpr std::string_view message = "msg";     // err
} // namespace key

namespace kind {
// From the relay.
inline constexpr std::string_view request = "req";
inline constexpr std::string_view abort = "abort";
inline constexpr std::string_view window = "win"; // extension only
// From the host.
inline constexpr std::string_view head = "head";
inline constexpr std::string_view chunk = "chunk"; // plain tunnel only
inline constexpr std::string_view error = "err";
// Both ways: the end of an answer (host) or, under the extension, of a request body (relay).
inline constexpr std::string_view end = "end";
} // namespace kind

// Binary frame (extension only): byte 0 the kind, bytes 1-8 the rid as unsigned 64-bit big-endian, then
// the data, at most maxFrameData bytes. Frames of other kinds are ignored.
inline constexpr std::uint8_t dataFrameKind = 0x01;
inline constexpr std::size_t frameHeaderBytes = 9;
inline constexpr std::size_t maxFrameData = limits::sliceBytes;
// Request ids stay exact in every JSON reader.
inline constexpr std::uint64_t maxRid = (std::uint64_t(1) << 53) - 1;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer headers a host passes on; the relay takes no other from it.
// A range's answer ("content-range"), and what a later resume asks with ("accept-ranges", "etag"), pass
// too, so that an interrupted download resumes through the relay as on the LAN.
inline constexpr std::string_view answerHeaders[] = {"content-type",  "content-length", "content-disposition",
                                                     "content-range", "accept-ranges",  "etag"};

// True when a Sec-WebSocket-Protocol list names the tunnel extension.
bool offersTunnelProtocol(std::string_view protocols);

struct Frame {
    std::uint8_t kind = 0;
    std::uint64_t rid = 0;
    std::string_view data;
};

// None when the bytes are too short to hold the frame header.
std::optional<Frame> parseFrame(std::string_view bytes);
std::string dataFrame(std::uint64_t rid, std::string_view data);
// Writes the frame header of a data frame for `rid` into `out`, which has room for frameHeaderBytes.
void writeDataFrameHeader(char *out, std::uint64_t rid);

// Messages of the relay.
std::string abortMessage(std::uint64_t rid);
std::string windowMessage(std::uint64_t rid, std::uint64_t bytes);
// Both ends: the relay ends a streamed request body with it, the host an answer.
std::string endMessage(std::int64_t rid);

// Messages of the host, with the id as it was sent (the host does not judge the relay's ids). Texts go
// in as UTF-8 and are escaped as JSON needs.
std::string headMessage(std::int64_t rid, int status, const Headers &headers);
// `base64`: the slice, already in base64.
std::string chunkMessage(std::int64_t rid, std::string_view base64);
std::string errorMessage(std::int64_t rid, std::string_view message);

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

} // namespace protocol::tunnel
