/*
 * Writes and reads the tunnel's messages, and examines the parts of a client's request that decide
 * where it goes and which headers travel along. Text messages are assembled as strings:
 * `messageStart` opens the object, `appendKey` adds members, and each writer closes what is open.
 * Binary frames carry a kind and a request id ahead of the raw data. The parsers return nothing
 * for input they can't use, rather than a partial result.
 */
#include "tunnel_wire.h"

#include "routes.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace protocol::tunnel {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // `std::tolower` is undefined for negative values, which a plain char above 0x7f can be; hence
    // the detour through unsigned char.
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes query text, where "+" stands for a space. "%41" becomes 4 * 16 + 1 = 65, "A". One broken
// escape rejects the whole text.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must exist: in "a%4" the sign is at 1, and 1 + 2 reaches the size 3.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A JSON string of UTF-8 text: quotes, backslashes and control characters escaped, the rest as it is.
void appendJsonString(std::string &out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

// {"t":<kind>,"rid":<rid>, with the object left open for what follows.
template <typename Rid> std::string messageStart(std::string_view kind, Rid rid) {
    // Names and kinds are inserted without escaping, so they must hold no quotes, backslashes or
    // control characters.
    std::string out = "{\"";
    out += key::kind;
    out += "\":\"";
    out += kind;
    out += "\",\"";
    out += key::rid;
    out += "\":";
    out += std::to_string(rid);
    return out;
}

// The leading comma means this can only follow another member, never open an object.
void appendKey(std::string &out, std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
}

} // namespace

// Takes the comma-separated list of a WebSocket handshake and looks for an entry equal to our
// protocol, ignoring blanks around it but not differences in case.
bool offersTunnelProtocol(std::string_view protocols) {
    while (!protocols.empty()) {
        const auto comma = protocols.find(',');
        if (trimmed(protocols.substr(0, comma)) == tunnelProtocol)
            return true;
        if (comma == std::string_view::npos)
            break;
        protocols.remove_prefix(comma + 1);
    }
    return false;
}

// Splits without judging: the kind is returned as found, for the caller to check. `data` is a view
// into `bytes` and is valid only as long as they are; a frame with nothing after its header gives
// empty data.
std::optional<Frame> parseFrame(std::string_view bytes) {
    if (bytes.size() < frameHeaderBytes)
        return std::nullopt;
    Frame frame;
    frame.kind = static_cast<std::uint8_t>(bytes[0]);
    // The id is big-endian, so each byte pushes the earlier ones up: 1 then 2 gives 1 * 256 + 2 =
    // 258.
    for (std::size_t i = 1; i < frameHeaderBytes; ++i)
        frame.rid = frame.rid << 8 | static_cast<unsigned char>(bytes[i]);
    frame.data = bytes.substr(frameHeaderBytes);
    return frame;
}

// Fills 9 bytes, which `out` must have room for. Separate from `dataFrame` so that a caller can
// place the header in its own buffer.
void writeDataFrameHeader(char *out, std::uint64_t rid) {
    out[0] = static_cast<char>(dataFrameKind);
    // Lowest byte last: for 258, `out[8]` is 2, `out[7]` is 1 and the rest are 0.
    for (std::size_t i = 0; i < 8; ++i)
        out[8 - i] = static_cast<char>((rid >> (8 * i)) & 0xff);
}

std::string dataFrame(std::uint64_t rid, std::string_view data) {
    std::string out(frameHeaderBytes + data.size(), '\0');
    writeDataFrameHeader(out.data(), rid);
    std::copy(data.begin(), data.end(), out.begin() + frameHeaderBytes);
    return out;
}

std::string abortMessage(std::uint64_t rid) {
    return messageStart(kind::abort, rid) + "}";
}

std::string endMessage(std::int64_t rid) {
    return messageStart(kind::end, rid) + "}";
}

std::string windowMessage(std::uint64_t rid, std::uint64_t bytes) {
    std::string out = messageStart(kind::window, rid);
    appendKey(out, key::bytes);
    out += std::to_string(bytes);
    return out + "}";
}

std::string headMessage(std::int64_t rid, int status, const Headers &headers) {
    std::string out = messageStart(kind::head, rid);
    appendKey(out, key::status);
    out += std::to_string(status);
    appendKey(out, key::headers);
    out += '{';
    // Commas are placed by hand because the first header must not have one. Names and values are
    // escaped, as they are free text.
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonString(out, headers[i].first);
        out += ':';
        appendJsonString(out, headers[i].second);
    }
    return out + "}}";
}

// `base64` must already be encoded: it goes in unescaped, which works because that alphabet has no
// quote or backslash. Reserving first avoids regrowing the string while a large slice is copied.
std::string chunkMessage(std::int64_t rid, std::string_view base64) {
    std::string out = messageStart(kind::chunk, rid);
    out.reserve(out.size() + base64.size() + 16);
    appendKey(out, key::base64);
    out += '"';
    out += base64;
    return out + "\"}";
}

std::string errorMessage(std::int64_t rid, std::string_view message) {
    std::string out = messageStart(kind::error, rid);
    appendKey(out, key::message);
    appendJsonString(out, message);
    return out + "}";
}

// Splits at the first "/" or "?" after the prefix. "/h/abc/files?x=1" gives "abc" and
// "/files?x=1"; "/h/abc" gives the path "/".
std::optional<ClientTarget> parseClientTarget(std::string_view target) {
    if (!target.starts_with(relay::clientPrefix))
        return std::nullopt;
    const std::string_view rest = target.substr(relay::clientPrefix.size());
    const auto cut = rest.find_first_of("/?");
    ClientTarget out{std::string(rest.substr(0, cut)), "/"};
    if (!validHostId(out.hostId))
        return std::nullopt;
    // A query directly after the id gets the missing slash: "/h/abc?x=1" becomes "/?x=1". The
    // query stays part of the path.
    if (cut != std::string_view::npos)
        out.path = rest[cut] == '?' ? "/" + std::string(rest.substr(cut)) : std::string(rest.substr(cut));
    return out;
}

bool validHostId(std::string_view id) {
    if (id.empty() || id.size() > 64)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// Expects the query without its "?". The first pair with the name decides, and names are compared
// as sent, undecoded. A name without "=" gives an empty string; a value with a broken escape gives
// nothing, just like an absent name.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Advances before the comparison, so a pair that doesn't match leads on to the next one.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return percentDecoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    return std::nullopt;
}

// Drops headers that concern only the client's own connection, those describing the host or body
// length, and everything starting with "x-relay-", so a client can't pass such a header on to the
// host.
bool forwardedRequestHeader(std::string_view name) {
    static const std::array<std::string_view, 13> dropped = {
        "connection",          "keep-alive", "proxy-connection",
        "proxy-authorization", "te",         "trailer",
        "transfer-encoding",   "upgrade",    "host",
        "content-length",      "expect",     "forwarded",
        "x-forwarded-for"};
    const std::string key = lower(name);
    return std::find(dropped.begin(), dropped.end(), key) == dropped.end() && !key.starts_with("x-relay-");
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
    // Eighteen digits are at most 999999999999999999, below 2^63, so the sum can't overflow. Signs
    // and blanks are refused, and leading zeros count towards the limit.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text)
        value = value * 10 + std::uint64_t(c - '0');
    return value;
}

} // namespace protocol::tunnel
