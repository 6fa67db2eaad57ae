/*
 * Translates between the tunnel's JSON text and the relay's structures. Reading has three
 * outcomes: nothing for a message that can't be tied to a request or is of an unknown kind,
 * `failed` for a known kind with unusable content, and otherwise the checked content. Writing
 * filters the client's headers, then adds the optional members according to how the body travels.
 */
#include "tunnel_json.h"

#include "base64.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

namespace protocol::tunnel {

namespace json = boost::json;

namespace {

// A longer value costs the answer that one header, not the whole answer.
constexpr std::size_t maxAnswerHeaderValue = 8192;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Refuses control characters other than tab, CR and LF among them, because a line break inside a
// value would start a new header line when the answer is written out. Bytes from 0x80 up pass.
bool safeHeaderValue(std::string_view value) {
    return value.size() <= maxAnswerHeaderValue && std::none_of(value.begin(), value.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return (u < 0x20 && c != '\t') || u == 0x7f;
           });
}

// Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so both forms
// are checked. Negative numbers, and those written with a fraction or exponent, give nothing.
std::optional<std::uint64_t> ridOf(const json::value *value) {
    if (!value)
        return std::nullopt;
    if (value->is_int64() && value->get_int64() >= 0 && std::uint64_t(value->get_int64()) <= maxRid)
        return std::uint64_t(value->get_int64());
    if (value->is_uint64() && value->get_uint64() <= maxRid)
        return value->get_uint64();
    return std::nullopt;
}

} // namespace

std::optional<HostMessage> parseHostMessage(std::string_view text) {
    boost::system::error_code ec;
    const json::value value = json::parse(text, ec);
    if (ec || !value.is_object())
        return std::nullopt;
    const json::object &object = value.get_object();
    const json::value *kindValue = object.if_contains(key::kind);
    const auto rid = ridOf(object.if_contains(key::rid));
    // Without a rid there is no request to fail, so the message is dropped instead of being
    // reported as `failed`.
    if (!kindValue || !kindValue->is_string() || !rid)
        return std::nullopt;
    const json::string &t = kindValue->get_string();

    // The message starts out as `failed`, and a branch changes the kind only once its required
    // content has passed. An early return therefore reports a failure for this rid.
    HostMessage message;
    message.rid = *rid;
    if (t == kind::head) {
        const json::value *status = object.if_contains(key::status);
        // Interim statuses are refused too: 101 fails the request, 200 and 599 are the outermost
        // ones accepted.
        if (!status || !status->is_int64() || status->get_int64() < 200 || status->get_int64() > 599)
            return message; // failed
        message.kind = HostMessage::Kind::head;
        message.status = static_cast<unsigned>(status->get_int64());
        const json::value *headers = object.if_contains(key::headers);
        // Missing headers don't spoil the answer; it is a `head` with an empty list.
        if (!headers || !headers->is_object())
            return message;
        for (const auto &[name, v] : headers->get_object()) {
            // Header names are case-insensitive, so the name is lowered before it is compared with
            // the permitted ones.
            std::string key = lower(name);
            if (!v.is_string() || !safeHeaderValue(v.get_string()))
                continue;
            const bool passed =
                std::find(std::begin(answerHeaders), std::end(answerHeaders), key) != std::end(answerHeaders);
            // A length that isn't plain digits, such as "12a", is left out while the other headers
            // still go through.
            if (passed && (key != "content-length" || parseLength(v.get_string())))
                message.headers.emplace_back(std::move(key), std::string(v.get_string()));
        }
    } else if (t == kind::chunk) {
        const json::value *b64 = object.if_contains(key::base64);
        std::optional<std::string> bytes;
        if (b64 && b64->is_string())
            bytes = fromBase64(b64->get_string());
        // Tests whether decoding succeeded, not whether it gave bytes: an empty string is a valid
        // chunk of no data.
        if (bytes) {
            message.kind = HostMessage::Kind::chunk;
            message.data = std::move(*bytes);
        }
    } else if (t == kind::end) {
        message.kind = HostMessage::Kind::end;
    } else if (t != kind::error) {
        // An error message keeps the initial `failed`; a kind not known here is ignored.
        return std::nullopt;
    }
    return message;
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
    message[key::kind] = kind::request;
    message[key::rid] = request.rid;
    message[key::method] = request.method;
    message[key::path] = request.path;
    message[key::headers] = std::move(headers);
    if (request.window)
        message[key::window] = *request.window;
    // Streaming wins over a body held in memory, so the two members never appear together. A
    // present but empty body is still sent, as an empty string.
    if (request.stream)
        message[key::stream] = true;
    else if (request.body)
        message[key::body] = toBase64(*request.body);
    return json::serialize(message);
}

} // namespace protocol::tunnel
