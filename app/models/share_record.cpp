#include "share_record.h"

#include "utils/json_writer.h"

#include <QJsonDocument>

QByteArray ShareRecord::toJsonText() const {
    JsonObjectWriter writer;
    writer.add(u"t", time.toMillis())
        .add(u"did", deviceId)
        .add(u"dn", deviceName)
        .add(u"fid", fileId)
        .add(u"p", path)
        .add(u"s", size)
        .add(u"m", modified.toMillis());
    // Only deletions carry the key, so a log of downloads reads as it always did.
    if (deleted)
        writer.add(u"del", true);
    return writer.finish();
}

static QString stringOr(const QJsonObject &o, const char *key, const QString &fallback) {
    const auto v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

// Milliseconds an Instant holds in microseconds, with room to spare (some 285,000 years either way).
static constexpr double maxMillis = 9e15;
// Sizes up to here convert to qint64 exactly.
static constexpr double maxSize = 9e18;

// The number truncated towards zero, when it is one within `limit` either way.
static std::optional<qint64> wholeNumber(const QJsonValue &v, double limit) {
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // Also false for NaN; converting a double beyond the range of qint64 is undefined.
    if (!(d >= -limit && d <= limit))
        return std::nullopt;
    return qint64(d);
}

std::optional<ShareRecord> ShareRecord::fromJson(const QJsonObject &o) {
    const auto t = wholeNumber(o.value(QStringLiteral("t")), maxMillis);
    if (!t)
        return std::nullopt;
    ShareRecord r;
    r.time = Instant::fromMillis(*t);
    r.deviceId = stringOr(o, "did", QString());
    r.deviceName = stringOr(o, "dn", QStringLiteral("Unknown device"));
    r.fileId = stringOr(o, "fid", QString());
    r.path = stringOr(o, "p", QString());
    r.size = wholeNumber(o.value(QLatin1String("s")), maxSize).value_or(0);
    r.modified = Instant::fromMillis(wholeNumber(o.value(QLatin1String("m")), maxMillis).value_or(0));
    r.deleted = o.value(QLatin1String("del")).toBool(false);
    return r;
}

std::optional<ShareRecord> ShareRecord::fromJsonText(const QByteArray &text) {
    const auto doc = QJsonDocument::fromJson(text);
    if (!doc.isObject())
        return std::nullopt;
    return fromJson(doc.object());
}
