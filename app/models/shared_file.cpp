/*
 * Derives a file's id from its path, and writes and reads the JSON form in which a file is offered
 * to clients. Writing appends straight to a byte array, so that long lists need no temporary
 * objects; reading checks every field before it builds a record.
 */
#include "shared_file.h"

#include "protocol/wire_keys.h"
#include "utils/json_writer.h"

#include <QCryptographicHash>
#include <cmath>

// On Windows "C:/a//b" becomes "C:\a\b" before hashing, while both separators that open
// "//server/share" stay, because the size test lets the first two characters through.
QString SharedFile::idForPath(const QString &absolutePath, PathStyle style) {
    QString normal = absolutePath;
    if (style == PathStyle::windows) {
        normal.clear();
        for (QChar c : absolutePath) {
            if (c == u'/')
                c = u'\\';
            // The first two characters may both be separators: a network path, \\server\share.
            if (c == u'\\' && normal.size() > 1 && normal.back() == u'\\')
                continue;
            normal.append(c);
        }
    }
    // Eight digest bytes give the sixteen hex digits.
    const QByteArray digest = QCryptographicHash::hash(normal.toUtf8(), QCryptographicHash::Sha1);
    return QString::fromLatin1(digest.left(8).toHex());
}

QString SharedFile::idForPath(const QString &absolutePath) {
#ifdef _WIN32
    return idForPath(absolutePath, PathStyle::windows);
#else
    return idForPath(absolutePath, PathStyle::posix);
#endif
}

QByteArray SharedFile::toClientJson() const {
    QByteArray out;
    appendClientJson(out);
    return out;
}

namespace {
// `"key":` of the client JSON form; the first without the comma before it.
void appendKey(QByteArray &out, std::string_view key, bool first = false) {
    // The key goes in unescaped, so it must hold no character that JSON would escape.
    out.append(first ? "{\"" : ",\"").append(QByteArrayView(key.data(), qsizetype(key.size()))).append("\":");
}

QLatin1String keyOf(std::string_view key) {
    return QLatin1String(key.data(), qsizetype(key.size()));
}
} // namespace

void SharedFile::appendClientJson(QByteArray &out) const {
    namespace keys = protocol::keys;
    appendKey(out, keys::id, true);
    appendJsonString(out, id);
    appendKey(out, keys::path);
    appendJsonString(out, path);
    appendKey(out, keys::name);
    appendJsonString(out, name);
    appendKey(out, keys::size);
    out.append(QByteArray::number(size));
    appendKey(out, keys::modified);
    appendJsonString(out, modified.toIso8601());
    out.append('}');
}

std::optional<SharedFile> SharedFile::fromClientJson(const QJsonObject &o) {
    const auto id = o.value(keyOf(protocol::keys::id));
    const auto path = o.value(keyOf(protocol::keys::path));
    const auto name = o.value(keyOf(protocol::keys::name));
    const auto size = o.value(keyOf(protocol::keys::size));
    const auto modified = o.value(keyOf(protocol::keys::modified));
    if (!id.isString() || !path.isString() || !name.isString() || !size.isDouble() || !modified.isString())
        return std::nullopt;
    // The upper bound is exclusive because 2^63 is one more than qint64 holds. A fraction such as
    // 12.5 fails the floor test.
    const double s = size.toDouble();
    // In range before converting: a stranger's 1e300 has no 64-bit value, and converting it is undefined.
    if (!(s >= 0 && s < 0x1p63) || s != std::floor(s))
        return std::nullopt;
    const auto when = Instant::parseIso8601(modified.toString());
    if (!when)
        return std::nullopt;
    // The empty second value is absolutePath, which the client form does not carry.
    return SharedFile{id.toString(), QString(), path.toString(), name.toString(), qint64(s), *when};
}
