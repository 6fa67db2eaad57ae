#include "host_protocol.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QUrl>
#include <algorithm>
#include <cstring>

namespace HostProtocol {

namespace {

// One non-empty path segment after `prefix`, nothing else.
std::optional<QString> segmentAfter(QByteArrayView path, QByteArrayView prefix) {
    if (!path.startsWith(prefix))
        return std::nullopt;
    const QByteArrayView rest = path.sliced(prefix.size());
    // The slash is looked for before decoding, so an encoded one counts as part of the segment:
    // "a%2Fb" is accepted and comes back as "a/b".
    if (rest.isEmpty() || rest.contains('/'))
        return std::nullopt;
    return QUrl::fromPercentEncoding(rest.toByteArray());
}

} // namespace

Route matchRoute(QByteArrayView method, QByteArrayView target) {
    Route route;
    // Decided before the target is looked at, so OPTIONS gets this route for every path.
    if (method == "OPTIONS") {
        route.kind = RouteKind::options;
        return route;
    }
    const qsizetype query = target.indexOf('?');
    const QByteArrayView path = query < 0 ? target : target.first(query);
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";
    route.head = method == "HEAD";
    if (get && path == "/ping") {
        route.kind = RouteKind::ping;
    } else if (get && path == "/files") {
        route.kind = RouteKind::files;
    } else if (post && path == "/pair") {
        route.kind = RouteKind::pair;
    } else if (post && path == "/proof") {
        // From here on, the method is tested before the path is split, and an empty or multi-part
        // id falls through to the unmatched case.
        route.kind = RouteKind::proof;
    } else if (auto id = get ? segmentAfter(path, "/download/") : std::nullopt) {
        route.kind = RouteKind::download;
        route.id = *id;
    } else if (auto thumb = get ? segmentAfter(path, "/thumbnail/") : std::nullopt) {
        route.kind = RouteKind::thumbnail;
        route.id = *thumb;
    } else if (auto del = post ? segmentAfter(path, "/delete/") : std::nullopt) {
        route.kind = RouteKind::deleteFile;
        route.id = *del;
    } else {
        route.head = false;
    }
    return route;
}

std::optional<QString> bearerToken(const std::optional<QByteArray> &authorization) {
    // The scheme is matched with exact case and one space. "Bearer " with nothing after it yields
    // an empty token, not nullopt.
    if (!authorization || !authorization->startsWith("Bearer "))
        return std::nullopt;
    return QString::fromUtf8(authorization->mid(7));
}

bool constantTimeEquals(QStringView a, QStringView b) {
    if (a.size() != b.size())
        return false;
    // Differences are gathered over the whole text instead of stopping at the first, so the time
    // taken doesn't tell how many leading characters match. Only unequal lengths return early.
    unsigned difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= unsigned(a[i].unicode() ^ b[i].unicode());
    return difference == 0;
}

PairRequest readPairRequest(const QByteArray &body) {
    PairRequest request;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return request;
    const QJsonObject object = document.object();
    // Missing and null fields keep their defaults. A `pin` or `deviceId` of another type stops the
    // reading, with what was read before it kept; a `deviceName` of another type is merely
    // ignored.
    const auto absent = [](const QJsonValue &value) { return value.isNull() || value.isUndefined(); };
    const QJsonValue pin = object.value(QLatin1String("pin"));
    if (pin.isString())
        request.pin = pin.toString();
    else if (!absent(pin))
        return request;
    const QJsonValue deviceId = object.value(QLatin1String("deviceId"));
    if (deviceId.isString())
        request.deviceId = deviceId.toString();
    else if (!absent(deviceId))
        return request;
    const QJsonValue deviceName = object.value(QLatin1String("deviceName"));
    if (deviceName.isString())
        request.deviceName = deviceName.toString();
    return request;
}

QString tokenId(const QString &token) {
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString proofMac(const QString &token, const QString &nonce, const QString &hostId) {
    // Both ends must build these bytes identically, so changing the prefix, order or separators
    // breaks every proof. The prefix keeps this MAC apart from other uses of the token as a key.
    const QByteArray message = "sendwick-proof:" + nonce.toUtf8() + ':' + hostId.toUtf8();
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
    // toString() gives an empty string for a missing or non-string value, which the length checks
    // below then reject. 64 is the length of a SHA-256 in hex, as tokenId() produces it.
    ProofRequest request{object.value(QLatin1String("nonce")).toString(),
                         object.value(QLatin1String("tokenId")).toString()};
    if (!isLowerHex(request.nonce, proofNonceLength) || !isLowerHex(request.tokenId, 64))
        return std::nullopt;
    return request;
}

QString newProofNonce() {
    // Each 32-bit word becomes 8 hex digits, so `proofNonceLength` must be a multiple of 8 for the
    // nonce to come out at full length.
    quint32 words[proofNonceLength / 8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

std::chrono::seconds lockoutDuration(int failedAttempts) {
    // Clamped before the shift, which must not be negative. Up to 9 failures give 30 seconds, 10
    // give 60, 15 give 120, 25 give 480, and from 30 on the 960 is cut to 600.
    const int steps = std::clamp(failedAttempts / 5 - 1, 0, 5);
    return std::chrono::seconds(std::clamp(30 << steps, 30, 600));
}

qint64 retryAfterSeconds(qint64 millisecondsLeft) {
    // Rounded towards minus infinity, so that a lock a fraction of a second past its end still reads 1.
    qint64 seconds = millisecondsLeft / 1000;
    if (millisecondsLeft % 1000 < 0)
        --seconds;
    return seconds + 1;
}

QByteArray encodeUriComponent(QStringView text) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // Enough for the worst case, where every UTF-8 byte becomes three characters: "é" is two bytes
    // and gives "%C3%A9".
    out.reserve(utf8.size() * 3);
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                           std::strchr("-_.!~*'()", c) != nullptr;
        // The zero byte matches in strchr as the terminator, so it is excluded here and written as
        // "%00".
        if (plain && u != 0) {
            out.append(c);
        } else {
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
    // Keeps the dot, as the list does, and ignores case: "a.b.JPG" is looked up as ".jpg".
    const QString extension = name.mid(dot).toString().toLower();
    static const QStringList images = {
        QStringLiteral(".jpg"),  QStringLiteral(".jpeg"), QStringLiteral(".png"),  QStringLiteral(".gif"),
        QStringLiteral(".webp"), QStringLiteral(".bmp"),  QStringLiteral(".heic"), QStringLiteral(".heif")};
    return images.contains(extension);
}

} // namespace HostProtocol
