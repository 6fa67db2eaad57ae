/*
 * Checks a request head while it is still arriving, then turns the method, target and body of a
 * request into values the handlers can use. judgeRequestHead keeps no state between calls: each
 * call reads the bytes received so far from the first one, with lineAt cutting the lines and
 * checkRequestLine judging the first. HostServer picks its handler by the result of matchRoute,
 * and the pairing and proof handlers read their bodies through readPairRequest and
 * readProofRequest. The other helpers compare secrets, make digests and nonces, and work out lock
 * times and encoded file names.
 */
#include "host_protocol.h"

#include "protocol/wire_keys.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace HostProtocol {

namespace {

// The switch has no default, so an id without a case here ends up as notFound, which the server
// answers with 404.
RouteKind kindOf(protocol::RouteId id) {
    switch (id) {
    case protocol::RouteId::ping:
        return RouteKind::ping;
    case protocol::RouteId::pair:
        return RouteKind::pair;
    case protocol::RouteId::proof:
        return RouteKind::proof;
    case protocol::RouteId::files:
        return RouteKind::files;
    case protocol::RouteId::download:
        return RouteKind::download;
    case protocol::RouteId::thumbnail:
        return RouteKind::thumbnail;
    case protocol::RouteId::deleteFile:
        return RouteKind::deleteFile;
    }
    return RouteKind::notFound;
}

// The test for 0 is needed because strchr also finds the terminating null of its string and would
// accept a null byte.
bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Visible ASCII and any byte above it.
bool isTargetChar(char c) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // be refused.
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

bool isValueChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7f);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The line from `from` up to its "\n" without it and without one "\r" before it; the position after the
// "\n", or -1 when the line has not ended yet (then the line is what there is so far).
std::pair<QByteArrayView, qsizetype> lineAt(QByteArrayView text, qsizetype from) {
    const qsizetype end = text.indexOf('\n', from);
    QByteArrayView line = end < 0 ? text.sliced(from) : text.sliced(from, end - from);
    // This also applies to a line that has not ended, so a "\r" still waiting for its "\n" is not
    // judged as a forbidden character.
    if (line.endsWith('\r'))
        line.chop(1);
    return {line, end < 0 ? -1 : end + 1};
}

// 0 when `line`, whole or its beginning, can be a request line within the limit; else the status.
int checkRequestLine(QByteArrayView line, bool whole, qsizetype maxTarget) {
    qsizetype i = 0;
    while (i < line.size() && isTokenChar(line[i]))
        ++i;
    // Running out of text is an error only for a whole line: "GE" may still become "GET", but "GE"
    // followed by a line end is 400.
    if (i == line.size())
        return whole ? 400 : 0;
    if (i == 0 || line[i] != ' ')
        return 400;
    const qsizetype targetStart = ++i;
    while (i < line.size() && isTargetChar(line[i]))
        ++i;
    // Tested before the end of the text is considered, so a target that is too long is refused
    // while it is still arriving.
    if (i - targetStart > maxTarget)
        return 414;
    if (i == line.size())
        return whole ? 400 : 0;
    if (i == targetStart || line[i] != ' ')
        return 400;
    const QByteArrayView version = line.sliced(i + 1);
    static constexpr QByteArrayView shape = "HTTP/0.0";
    // Compares only as far as the version has come, a "0" in the shape standing for any digit.
    // "HTTP/1" fits so far, "HTTP/2.0" fits and gets 505 once the line is whole, and "HTTP/1.10"
    // is 400 because it outgrows the shape.
    for (qsizetype k = 0; k < version.size(); ++k) {
        const bool fits = k >= shape.size() ? false
                          : shape[k] == '0' ? isDigit(version[k])
                                            : version[k] == shape[k];
        if (!fits)
            return 400;
    }
    if (!whole)
        return 0;
    if (version.size() != shape.size())
        return 400;
    return version == "HTTP/1.1" || version == "HTTP/1.0" ? 0 : 505;
}

} // namespace

HeadVerdict judgeRequestHead(QByteArrayView received, const HeadLimits &limits) {
    HeadVerdict verdict;
    // Returns a copy of the verdict, so requestLine keeps whatever was set before the refusal.
    const auto refuse = [&verdict](int status) {
        verdict.kind = HeadVerdict::refuse;
        verdict.status = status;
        return verdict;
    };
    // Blank lines before the request line are allowed, as the library allows them.
    qsizetype pos = 0;
    // A lone "\r" at the end may be half of a "\r\n", so the verdict stays incomplete until the
    // next byte tells. Skipped bytes still count towards maxHead, since pos and next are measured
    // from the first byte received.
    while (true) {
        if (received.sliced(pos) == "\r")
            return verdict;
        if (received.sliced(pos).startsWith("\r\n"))
            pos += 2;
        else if (received.sliced(pos).startsWith("\n"))
            pos += 1;
        else
            break;
    }
    auto [requestLine, next] = lineAt(received, pos);
    if (const int status = checkRequestLine(requestLine, next >= 0, limits.maxTarget))
        return refuse(status);
    if (next < 0)
        return received.size() > limits.maxHead ? refuse(414) : verdict;
    if (next > limits.maxHead)
        return refuse(431);
    verdict.requestLine = true;

    // The line has passed checkRequestLine whole, so it ends in a space and an eight-character
    // version, the 9 characters cut here. "GET /a?x=1&y=2 HTTP/1.1" leaves "/a?x=1&y=2", which
    // counts as 2 arguments.
    const QByteArrayView target = requestLine.sliced(requestLine.indexOf(' ') + 1).chopped(9);
    const qsizetype query = target.indexOf('?');
    const qsizetype arguments = query < 0 ? 0 : 1 + target.sliced(query).count('&');
    int fields = 0;
    qsizetype cookiePieces = 0;
    qsizetype cookieBytes = 0;
    bool cookieSeen = false;
    // Empty until a length has been read, so that a first length of 0 is told apart from none.
    std::optional<quint64> contentLength;
    bool transferCoding = false;
    pos = next;
    while (true) {
        auto [line, after] = lineAt(received, pos);
        if (after < 0) {
            // The name and colon of an unfinished line cannot be judged yet, but a character that
            // no part of a line may hold is refused at once.
            if (!std::all_of(line.begin(), line.end(), isValueChar))
                return refuse(400);
            return received.size() > limits.maxHead ? refuse(431) : verdict;
        }
        if (after > limits.maxHead)
            return refuse(431);
        pos = after;
        if (line.isEmpty())
            break;
        // A folded line starts with white space, which no name holds.
        const qsizetype colon = line.indexOf(':');
        // Covers both a missing colon (-1) and an empty name (0).
        if (colon <= 0 || !std::all_of(line.begin(), line.begin() + colon, isTokenChar))
            return refuse(400);
        QByteArrayView value = line.sliced(colon + 1);
        if (!std::all_of(value.begin(), value.end(), isValueChar))
            return refuse(400);
        if (++fields > limits.maxFields)
            return refuse(431);
        // Only leading white space is dropped. A space after the digits of a Content-Length
        // therefore remains and makes it 400.
        while (!value.isEmpty() && (value.front() == ' ' || value.front() == '\t'))
            value = value.sliced(1);
        const QByteArrayView name = line.first(colon);
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // Read as the library reads it: digits only, nothing after them.
            if (value.isEmpty() || !std::all_of(value.begin(), value.end(), isDigit))
                return refuse(400);
            quint64 length = 0;
            for (const char c : value) {
                const quint64 digit = quint64(c - '0');
                // Tests before multiplying, because unsigned overflow would wrap silently to a
                // small length. With the maximum 18446744073709551615, a length of
                // 1844674407370955161 may still take the digit 5 but not 6.
                if (length > (std::numeric_limits<quint64>::max() - digit) / 10)
                    return refuse(413);
                length = length * 10 + digit;
            }
            // Repeating the same length is accepted; two different ones would leave the end of the
            // body ambiguous.
            if (contentLength && *contentLength != length)
                return refuse(400);
            contentLength = length;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            transferCoding = true;
        } else if (!cookieSeen && name.compare("Cookie", Qt::CaseInsensitive) == 0) {
            // The library parses the first cookie header into one record per piece, in a copy.
            cookieSeen = true;
            cookieBytes = value.size() + 1;
            cookiePieces = 1 + value.count(';') + value.count(',');
        }
    }
    // Decided only after the blank line, so a malformed or oversized field anywhere in the head
    // takes precedence over 411.
    if (transferCoding)
        return refuse(411);
    constexpr qsizetype recordBytes = 64; // one record of the library, rounded to its alignment
    // With the default limit of 32768 and no cookies, 100 fields and 412 arguments make exactly
    // 512 records and pass; one more argument gives 431.
    if ((fields + arguments + cookiePieces) * recordBytes + cookieBytes > limits.maxRecordBytes)
        return refuse(431);
    verdict.kind = HeadVerdict::pass;
    return verdict;
}

Route matchRoute(QByteArrayView method, QByteArrayView target) {
    Route route;
    // Comes before the path is looked at, so a preflight request matches whatever its target is.
    if (method == protocol::preflightMethod) {
        route.kind = RouteKind::options;
        return route;
    }
    const qsizetype query = target.indexOf('?');
    const QByteArrayView path = query < 0 ? target : target.first(query);
    const auto matched = protocol::matchHostRoute(std::string_view(method.data(), std::size_t(method.size())),
                                                  std::string_view(path.data(), std::size_t(path.size())));
    if (!matched)
        return route;
    route.kind = kindOf(matched->route->id);
    route.head = matched->head;
    // Decoded only after matching: the table is given the path still encoded, so an escaped slash
    // in an id is not yet a slash when the route is chosen.
    if (matched->route->takesId)
        route.id = QUrl::fromPercentEncoding(QByteArray(matched->id.data(), qsizetype(matched->id.size())));
    return route;
}

QString path(protocol::RouteId id, const QString &fileId) {
    return QString::fromStdString(protocol::hostPath(id, fileId.toStdString()));
}

std::optional<QString> bearerToken(const std::optional<QByteArray> &authorization) {
    if (!authorization || !authorization->startsWith("Bearer "))
        return std::nullopt;
    // "Bearer " with nothing after it gives an empty token, not nullopt.
    return QString::fromUtf8(authorization->mid(7));
}

bool constantTimeEquals(QStringView a, QStringView b) {
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of all positions instead of stopping at the first mismatch, so
    // the time taken does not show how much of a guess was right. Two empty strings compare equal,
    // which is why pairing checks for an empty PIN first.
    unsigned difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= unsigned(a[i].unicode() ^ b[i].unicode());
    return difference == 0;
}

// Reads the PIN, device id and device name in that order, and the order decides what survives. If
// the device id is a number, the PIN is kept, the id stays empty and the name stays "Unknown
// device" even if one was sent. A missing or null value is skipped without ending the reading.
PairRequest readPairRequest(const QByteArray &body) {
    PairRequest request;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return request;
    const QJsonObject object = document.object();
    const auto absent = [](const QJsonValue &value) { return value.isNull() || value.isUndefined(); };
    const QJsonValue pin = object.value(latin1(protocol::keys::pin));
    if (pin.isString())
        request.pin = pin.toString();
    else if (!absent(pin))
        return request;
    const QJsonValue deviceId = object.value(latin1(protocol::keys::deviceId));
    if (deviceId.isString())
        request.deviceId = deviceId.toString();
    else if (!absent(deviceId))
        return request;
    const QJsonValue deviceName = object.value(latin1(protocol::keys::deviceName));
    if (deviceName.isString())
        request.deviceName = deviceName.toString();
    return request;
}

QString tokenId(const QString &token) {
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString proofMac(const QString &token, const QString &nonce, const QString &hostId) {
    // The other side must build the same bytes in the same order, or the codes will not match.
    const QByteArray message =
        QByteArray(latin1(protocol::proofContext).latin1(), latin1(protocol::proofContext).size()) +
        nonce.toUtf8() + ':' + hostId.toUtf8();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message, token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool isLowerHex(QStringView text, qsizetype length) {
    if (text.size() != length)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

std::optional<ProofRequest> readProofRequest(const QByteArray &body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // toString() gives an empty string for a missing or non-string value, which the length check
    // below then refuses.
    ProofRequest request{object.value(latin1(protocol::keys::nonce)).toString(),
                         object.value(latin1(protocol::keys::tokenId)).toString()};
    if (!isLowerHex(request.nonce, proofNonceLength) || !isLowerHex(request.tokenId, 64))
        return std::nullopt;
    return request;
}

QString newProofNonce() {
    // Each 32-bit word becomes 8 hexadecimal digits, so a nonce of 32 digits takes 4 words. The
    // length has to stay a multiple of 8, or the result would be too short for isLowerHex.
    quint32 words[proofNonceLength / 8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

std::chrono::seconds lockoutDuration(int failedAttempts) {
    // 5 failures give step 0 and 30 s, 10 give 60 s, 25 give 480 s, and 30 give 960 s, cut to 600.
    // The upper bound on steps also keeps the shift from overflowing. Fewer than 5 failures still
    // give 30 s, so the caller decides whether to lock at all.
    const int steps = std::clamp(failedAttempts / 5 - 1, 0, 5);
    return std::chrono::seconds(std::clamp(30 << steps, 30, 600));
}

qint64 retryAfterSeconds(qint64 millisecondsLeft) {
    // The whole seconds left, rounded up, so a 30-second lock asked at once reads 30 (not 31) and a
    // fraction of a second, or a lock just past its end, still reads 1.
    if (millisecondsLeft <= 0)
        return 1;
    return (millisecondsLeft + 999) / 1000;
}

QByteArray encodeUriComponent(QStringView text) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // Room for the worst case, in which each byte becomes three characters.
    out.reserve(utf8.size() * 3);
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                           std::strchr("-_.!~*'()", c) != nullptr;
        // strchr matches the terminating null too, so a null byte has to be sent to the %00 branch
        // explicitly.
        if (plain && u != 0) {
            out.append(c);
        } else {
            // Works byte by byte on UTF-8, so "é" becomes "%C3%A9". Quotes and control characters
            // are escaped as well, which keeps a file name inside the quoted Content-Disposition
            // value.
            out.append('%');
            out.append(hex[u >> 4]);
            out.append(hex[u & 15]);
        }
    }
    return out;
}

bool isImageName(QStringView name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0)
        return false;
    // The extension keeps its dot, as the entries of the list do: "a.JPG" gives ".jpg" and
    // matches, "a.png.zip" gives ".zip" and does not.
    const QString extension = name.mid(dot).toString().toLower();
    static const QStringList images = {
        QStringLiteral(".jpg"),  QStringLiteral(".jpeg"), QStringLiteral(".png"),  QStringLiteral(".gif"),
        QStringLiteral(".webp"), QStringLiteral(".bmp"),  QStringLiteral(".heic"), QStringLiteral(".heif")};
    return images.contains(extension);
}

} // namespace HostProtocol
