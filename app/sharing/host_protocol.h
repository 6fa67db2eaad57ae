#pragma once

#include "protocol/limits.h"
#include "protocol/routes.h"
#include "protocol/wire_keys.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <optional>

// The parts of the host API that work on request text alone: routing, the bearer token, the pairing
// body, lockout arithmetic and header encoding. None of them touches the network, the file index or the
// settings, so they can be driven with arbitrary input.
namespace HostProtocol {

inline constexpr qsizetype maxBodyBytes = qsizetype(protocol::limits::maxRequestBody);

enum class RouteKind { options, ping, pair, proof, files, download, thumbnail, deleteFile, notFound };

struct Route {
    RouteKind kind = RouteKind::notFound;
    QString id;        // the <id> segment, percent-decoded; empty for routes without one
    bool head = false; // a HEAD request for a route that answers GET

    friend bool operator==(const Route &, const Route &) = default;
};

// Matches the method and request target (path with optional query) against the route table
// (protocol/routes.h) exactly.
Route matchRoute(QByteArrayView method, QByteArrayView target);

// The path of a host route, the file id appended for routes that take one.
QString path(protocol::RouteId id, const QString &fileId = {});

// Text of the protocol library (keys, error codes, paths: all ASCII) as Qt takes it.
inline QLatin1String latin1(std::string_view text) {
    return QLatin1String(text.data(), qsizetype(text.size()));
}
inline QString wire(std::string_view text) {
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// The token of an "authorization" header value that begins with "Bearer " in exactly that case and
// spacing; nothing otherwise.
std::optional<QString> bearerToken(const std::optional<QByteArray> &authorization);

// Length first, then every position whatever the earlier ones held.
bool constantTimeEquals(QStringView a, QStringView b);

struct PairRequest {
    std::optional<QString> pin;
    QString deviceId;
    QString deviceName = QStringLiteral("Unknown device");

    friend bool operator==(const PairRequest &, const PairRequest &) = default;
};

// Lenient reading of a "/pair" body: whatever was read before the first unexpected value stays, the rest
// keeps its starting value. Never fails.
PairRequest readPairRequest(const QByteArray &body);

// The token proof: before a client sends a token to an address it has not verified, the host there shows
// that it holds the token by answering the client's fresh nonce with an HMAC keyed by it. The request
// names the token by its digest only.
inline constexpr qsizetype proofNonceLength = protocol::proofNonceHexDigits;

struct ProofRequest {
    QString nonce;   // 32 lowercase hexadecimal digits
    QString tokenId; // tokenId() of the token
};

// Lowercase hexadecimal SHA-256 of the token's UTF-8 form.
QString tokenId(const QString &token);
// Lowercase hexadecimal HMAC-SHA-256 keyed by the token over "sendwick-proof:" + nonce + ":" + hostId.
QString proofMac(const QString &token, const QString &nonce, const QString &hostId);
// A "/proof" body with a well-formed nonce and token id; nothing for anything else.
std::optional<ProofRequest> readProofRequest(const QByteArray &body);
// A fresh nonce from the system's secure generator.
QString newProofNonce();
// Whether `text` is exactly `length` lowercase hexadecimal digits.
bool isLowerHex(QStringView text, qsizetype length);

// Lock length after `failedAttempts` failures: 30 s doubling every five failures from the fifth, at most
// 600 s.
std::chrono::seconds lockoutDuration(int failedAttempts);

// Whole seconds left, rounded up; at least 1.
qint64 retryAfterSeconds(qint64 millisecondsLeft);

// Every byte of the UTF-8 form except ASCII letters, digits and - _ . ! ~ * ' ( ) as %XX.
QByteArray encodeUriComponent(QStringView text);

// The text from the last "." on, lower-cased, is a known picture extension.
bool isImageName(QStringView name);

// What may be passed on of a connection's first request head. The HTTP library answers heads it finds
// malformed or too large for its per-connection memory by itself, without the headers every answer of this
// host carries; a head is passed on only when the library reads it without complaint.
struct HeadLimits {
    qsizetype maxTarget = 8 * 1024;
    qsizetype maxHead = 16 * 1024; // from the first byte to the end of the blank line
    int maxFields = 100;
    // Of the library's per-connection memory, what the records it makes of header fields, query arguments
    // and cookies may take, with the copy of the cookie header it parses.
    qsizetype maxRecordBytes = 32 * 1024;
};

struct HeadVerdict {
    enum Kind { incomplete, pass, refuse };
    Kind kind = incomplete;
    int status = 0;           // the answer when refused: 400, 411, 413, 414, 431 or 505
    bool requestLine = false; // the request line has arrived whole
};

// Judges the bytes of a head as they have arrived, as soon as they decide. Stricter than the library
// throughout: one space between the parts of the request line, only HTTP/1.0 and HTTP/1.1, no folded
// lines, no white space before a colon, no control characters but tabs in values, a body only with one
// decimal Content-Length and none with a transfer coding (411).
HeadVerdict judgeRequestHead(QByteArrayView received, const HeadLimits &limits = {});

} // namespace HostProtocol
