/*
 * Converts the record of one served file to and from compact JSON. Reading requires just the time;
 * other fields fall back to defaults, so an incomplete record still loads.
 */
#include "share_record.h"

#include "utils/json_writer.h"

#include <QJsonDocument>
#include <cmath>

QByteArray ShareRecord::toJsonText() const {
    // Both times are cut to whole milliseconds here, so a record read back can differ from the one
    // written in its microseconds.
    return JsonObjectWriter()
        .add(u"t", time.toMillis())
        .add(u"did", deviceId)
        .add(u"dn", deviceName)
        .add(u"fid", fileId)
        .add(u"p", path)
        .add(u"s", size)
        .add(u"m", modified.toMillis())
        .finish();
}

static QString stringOr(const QJsonObject &o, const char *key, const QString &fallback) {
    const auto v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

static qint64 integerOr(const QJsonObject &o, const char *key) {
    const auto v = o.value(QLatin1String(key));
    if (!v.isDouble() || !std::isfinite(v.toDouble()))
        return 0;
    // Fractions are dropped towards zero. For "m", the fallback of 0 above turns into the epoch
    // itself, not into an absent time.
    return qint64(v.toDouble());
}

std::optional<ShareRecord> ShareRecord::fromJson(const QJsonObject &o) {
    const auto t = o.value(QStringLiteral("t"));
    if (!t.isDouble() || !std::isfinite(t.toDouble()))
        return std::nullopt;
    ShareRecord r;
    r.time = Instant::fromMillis(qint64(t.toDouble()));
    r.deviceId = stringOr(o, "did", QString());
    r.deviceName = stringOr(o, "dn", QStringLiteral("Unknown device"));
    r.fileId = stringOr(o, "fid", QString());
    r.path = stringOr(o, "p", QString());
    r.size = integerOr(o, "s");
    r.modified = Instant::fromMillis(integerOr(o, "m"));
    return r;
}

std::optional<ShareRecord> ShareRecord::fromJsonText(const QByteArray &text) {
    const auto doc = QJsonDocument::fromJson(text);
    if (!doc.isObject())
        return std::nullopt;
    return fromJson(doc.object());
}
