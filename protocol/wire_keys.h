#pragma once

#include <string_view>

// The words of the host API's JSON bodies and of its DNS-SD advert, as both ends write and read them.
namespace protocol {

namespace keys {
// "/ping": {"app","id","name","files"}, in that order.
inline constexpr std::string_view app = "app";
inline constexpr std::string_view id = "id";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view files = "files";
// "/pair" request {"pin","deviceId","deviceName"}; answer {"token","name"}; locked: {"error","retryAfter"}.
inline constexpr std::string_view pin = "pin";
inline constexpr std::string_view deviceId = "deviceId";
inline constexpr std::string_view deviceName = "deviceName";
inline constexpr std::string_view token = "token";
inline constexpr std::string_view retryAfter = "retryAfter";
// "/proof" request {"nonce","tokenId"}; answer {"mac"}.
inline constexpr std::string_view nonce = "nonce";
inline constexpr std::string_view tokenId = "tokenId";
inline constexpr std::string_view mac = "mac";
// "/files" entries {"id","path","name","size","modified"}.
inline constexpr std::string_view path = "path";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view modified = "modified";
// "/delete/<id>": {"ok":true}.
inline constexpr std::string_view ok = "ok";
// Every JSON error answer: {"error": <one of errors::>}.
inline constexpr std::string_view error = "error";
} // namespace keys

// The "app" of a "/ping" answer.
inline constexpr std::string_view appName = "sendwick";

// The "error" values.
namespace errors {
inline constexpr std::string_view unauthorized = "unauthorized";      // 401: no token, or not issued here
inline constexpr std::string_view invalidPin = "invalid_pin";         // 401: "/pair" with a wrong PIN
inline constexpr std::string_view locked = "locked";                  // 429: "/pair" while locked
inline constexpr std::string_view badRequest = "bad_request";         // 400: "/proof" body unreadable
inline constexpr std::string_view unknownToken = "unknown_token";     // 404: "/proof" for no issued token
inline constexpr std::string_view notFound = "not_found";             // 404: no file with that id
inline constexpr std::string_view noThumb = "no_thumb";               // 404: thumbnail of a non-picture
inline constexpr std::string_view gone = "gone";                      // 410: listed, no longer on disk
inline constexpr std::string_view deleteDeclined = "delete_declined"; // 403: the host could not delete
inline constexpr std::string_view tlsRequired = "tls_required";       // 403: any route but "/ping" in clear
inline constexpr std::string_view rangeNotSatisfiable = "range_not_satisfiable"; // 416: a start past the end
inline constexpr std::string_view busy = "busy"; // 503: the address has as many connections open as it may
} // namespace errors

// The "error" values of the relay's own answers, to clients and to hosts opening a tunnel.
namespace relayErrors {
inline constexpr std::string_view notFound = "not_found";                // 404: no relay route
inline constexpr std::string_view hostOffline = "host_offline";          // 502: no tunnel under the id
inline constexpr std::string_view hostError = "host_error";              // 502: the host sent "err"
inline constexpr std::string_view hostTimeout = "host_timeout";          // 504: no "head" in time
inline constexpr std::string_view busy = "busy";                         // 503: a limit or the budget
inline constexpr std::string_view stopping = "stopping";                 // 503: the relay is draining
inline constexpr std::string_view tooLarge = "too_large";                // 413: body over the limit
inline constexpr std::string_view headersTooLarge = "headers_too_large"; // 431
inline constexpr std::string_view badRequest = "bad_request";            // 400: unreadable request
inline constexpr std::string_view invalidId = "invalid_id";              // 400: tunnel id not usable
inline constexpr std::string_view unauthorized = "unauthorized";         // 401: relay secret wrong
inline constexpr std::string_view forbidden = "forbidden";               // 403: another key holds the id
inline constexpr std::string_view tooManyClaims = "too_many_claims";     // 429: new ids per hour
inline constexpr std::string_view unavailable = "unavailable";           // 503: binding store silent
inline constexpr std::string_view internal = "internal";                 // 500: binding store failed
} // namespace relayErrors

// The token proof: HMAC-SHA-256 keyed by the token over proofContext + nonce + ":" + host device id.
inline constexpr std::string_view proofContext = "sendwick-proof:";
inline constexpr int proofNonceHexDigits = 32;
// A file id on the wire: this many lowercase hexadecimal digits.
inline constexpr int fileIdHexDigits = 16;

// The DNS-SD advert of a sharing device.
namespace dnsSd {
inline constexpr std::string_view serviceType = "_sendwick._tcp";
inline constexpr std::string_view idAttribute = "id";       // the device id
inline constexpr std::string_view nameAttribute = "swname"; // the display name, as the instance name
inline constexpr std::string_view ipAttribute = "ip";       // the LAN address, dotted; only when known
// The SHA-256 digest of the host's TLS certificate, 64 hexadecimal digits: lets a list tell early that an
// advert is not the host a pin names.
inline constexpr std::string_view fingerprintAttribute = "fp";
} // namespace dnsSd

} // namespace protocol
