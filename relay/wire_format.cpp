/*
 * Converts between a host's tunnel messages and plain structs, and takes client URLs and header
 * fields apart. Towards the host, requestMessage() filters the client's headers and serializes the
 * request, and dataFrame() wraps body bytes. From the host, parseHostMessage() reads JSON text and
 * parseFrame() reads binary data. Malformed input comes back as an empty optional or as the
 * `failed` kind, so callers have to check for both. Nothing is remembered between calls.
 */
#include "wire_format.h"

#include "codec.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>

namespace relay::wire {

namespace json = boost::json;

namespace {

constexpr std::size_t maxAnswerHeaderValue = 8192;

// The cast matters: std::tolower is undefined for negative values, which bytes from 0x80 up become
// where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only narrows the view, so the result is valid no longer than the caller's text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Control characters are refused because a CR or LF would end the header line early in the
// client's answer. Tab and bytes from 0x80 up pass.
bool safeHeaderValue(std::string_view value) {
    return value.size() <= maxAnswerHeaderValue && std::none_of(value.begin(), value.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return (u < 0x20 && c != '\t') || u == 0x7f;
           });
}

// A rid written as 5.0 is parsed as a double and gives none, as do strings, negative numbers and
// values above maxRid.
std::optional<std::uint64_t> ridOf(const json::value *value) {
    if (!value)
        return std::nullopt;
    if (value->is_int64() && value->get_int64() >= 0 && std::uint64_t(value->get_int64()) <= maxRid)
        return std::uint64_t(value->get_int64());
    if (value->is_uint64() && value->get_uint64() <= maxRid)
        return value->get_uint64();
    return std::nullopt;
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

// "a%2Fb" gives 2 * 16 + 15 = 47, which is '/', so "a/b". One '%' without two hex digits after it
// makes the whole text undecodable.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // For "%4" this is 0 + 2 >= 2, so the text is refused before text[i + 2] would be read
            // past its end.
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

} // namespace

bool offersTunnelProtocol(std::string_view protocols) {
    while (!protocols.empty()) {
        const auto comma = protocols.find(',');
        // With no comma left, substr(0, npos) takes the whole rest, so the last entry is compared
        // too.
        if (trimmed(protocols.substr(0, comma)) == tunnelProtocol)
            return true;
        // Needed to end the loop: npos + 1 wraps to 0, which would remove nothing and test the
        // same entry for ever.
        if (comma == std::string_view::npos)
            break;
        protocols.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<HostMessage> parseHostMessage(std::string_view text) {
    boost::system::error_code ec;
    // `kind` and `t` point into `value`, which has to live until the return. The error_code
    // overload reports bad JSON without throwing.
    const json::value value = json::parse(text, ec);
    if (ec || !value.is_object())
        return std::nullopt;
    const json::object &object = value.get_object();
    const json::value *kind = object.if_contains("t");
    const auto rid = ridOf(object.if_contains("rid"));
    if (!kind || !kind->is_string() || !rid)
        return std::nullopt;
    const json::string &t = kind->get_string();

    // Starts out as `failed` and changes kind only after the needed fields have passed, so every
    // early return below is well defined.
    HostMessage message;
    message.rid = *rid;
    if (t == "head") {
        const json::value *status = object.if_contains("status");
        if (!status || !status->is_int64() || status->get_int64() < 200 || status->get_int64() > 599)
            return message; // failed
        message.kind = HostMessage::Kind::head;
        message.status = static_cast<unsigned>(status->get_int64());
        const json::value *headers = object.if_contains("headers");
        // A head without usable headers still counts as a head; its header list just stays empty.
        if (!headers || !headers->is_object())
            return message;
        for (const auto &[name, v] : headers->get_object()) {
            std::string key = lower(name);
            // A bad value costs only its own header; the others still go through.
            if (!v.is_string() || !safeHeaderValue(v.get_string()))
                continue;
            if (key == "content-type" || key == "content-disposition" || key == "content-range" ||
                key == "accept-ranges" || key == "etag" ||
                (key == "content-length" && parseLength(v.get_string())))
                message.headers.emplace_back(std::move(key), std::string(v.get_string()));
        }
    } else if (t == "chunk") {
        const json::value *b64 = object.if_contains("b64");
        std::optional<std::string> bytes;
        if (b64 && b64->is_string())
            bytes = fromBase64(b64->get_string());
        if (bytes) {
            message.kind = HostMessage::Kind::chunk;
            message.data = std::move(*bytes);
        }
    } else if (t == "end") {
        message.kind = HostMessage::Kind::end;
    } else if (t != "err") {
        // An unknown type is dropped instead of reported as `failed`, which would end the request
        // with that rid.
        return std::nullopt;
    }
    return message;
}

// `data` is a view into `bytes`, so the caller must keep the received buffer alive while it uses
// the frame.
std::optional<Frame> parseFrame(std::string_view bytes) {
    if (bytes.size() < frameHeaderBytes)
        return std::nullopt;
    Frame frame;
    frame.kind = static_cast<std::uint8_t>(bytes[0]);
    // The id is big-endian: if its last two bytes are 1 and 2 and the others 0, it is 1 << 8 | 2 =
    // 258.
    for (std::size_t i = 1; i < frameHeaderBytes; ++i)
        frame.rid = frame.rid << 8 | static_cast<unsigned char>(bytes[i]);
    frame.data = bytes.substr(frameHeaderBytes);
    return frame;
}

std::string dataFrame(std::uint64_t rid, std::string_view data) {
    std::string out(frameHeaderBytes + data.size(), '\0');
    out[0] = static_cast<char>(dataFrameKind);
    // The lowest byte goes last: rid 258 puts 2 in out[8] and 1 in out[7], the order parseFrame()
    // reads.
    for (std::size_t i = 0; i < 8; ++i)
        out[8 - i] = static_cast<char>((rid >> (8 * i)) & 0xff);
    std::copy(data.begin(), data.end(), out.begin() + frameHeaderBytes);
    return out;
}

std::string requestMessage(const RelayedRequest &request) {
    json::object headers;
    for (const auto &[name, value] : request.headers) {
        if (!forwardedRequestHeader(name))
            continue;
        // Repeated fields travel as one, joined as HTTP allows.
        if (auto *existing = headers.if_contains(name); existing && existing->is_string())
            *existing = std::string(existing->get_string()) + ", " + value;
        else
            headers[name] = value;
    }
    json::object message;
    message["t"] = "req";
    message["rid"] = request.rid;
    message["method"] = request.method;
    message["path"] = request.path;
    message["headers"] = std::move(headers);
    // Tests whether a window is present, not its size: a window of 0 is still sent.
    if (request.window)
        message["win"] = *request.window;
    // `stream` wins: a body set along with it is not put into the message.
    if (request.stream)
        message["stream"] = true;
    else if (request.body)
        message["body"] = toBase64(*request.body);
    return json::serialize(message);
}

// Written by hand, as in the two functions below, because numbers need no JSON escaping.
std::string abortMessage(std::uint64_t rid) {
    return R"({"t":"abort","rid":)" + std::to_string(rid) + "}";
}

std::string endMessage(std::uint64_t rid) {
    return R"({"t":"end","rid":)" + std::to_string(rid) + "}";
}

std::string windowMessage(std::uint64_t rid, std::uint64_t bytes) {
    return R"({"t":"win","rid":)" + std::to_string(rid) + R"(,"n":)" + std::to_string(bytes) + "}";
}

std::optional<ClientTarget> parseClientTarget(std::string_view target) {
    if (!target.starts_with("/h/"))
        return std::nullopt;
    const std::string_view rest = target.substr(3);
    const auto cut = rest.find_first_of("/?");
    ClientTarget out{std::string(rest.substr(0, cut)), "/"};
    // Also refuses "/h/" and "/h/?x", whose id is empty.
    if (!validHostId(out.hostId))
        return std::nullopt;
    // "/h/abc/d?x=1" gives "/d?x=1". For "/h/abc?x=1" a slash is put in front, "/?x=1", so that
    // the path starts with '/' in either case.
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

// Names are compared as they stand, undecoded. The first match decides, even if its value can't be
// decoded, and a bare "id" without '=' yields an empty value, not none.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return percentDecoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    return std::nullopt;
}

bool forwardedRequestHeader(std::string_view name) {
    // Entries must be in lower case, since they are compared with the lowered name, and the array
    // size has to follow their number.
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
    // At most 18 digits, so the result stays below 10^18 and can't overflow 64 bits. Signs and
    // spaces are refused, leading zeros accepted.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text)
        value = value * 10 + std::uint64_t(c - '0');
    return value;
}

} // namespace relay::wire
