/*
 * Converts download records to JSON and back, also accepting a bare string as a record that has
 * only a signature.
 */
#include "download_record.h"

QJsonObject DownloadRecord::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("sig"), sig);
    o.insert(QStringLiteral("display"), display);
    // An unset path or uri is left out, so it reads back as unset.
    if (path)
        o.insert(QStringLiteral("path"), *path);
    if (uri)
        o.insert(QStringLiteral("uri"), *uri);
    return o;
}

std::optional<DownloadRecord> DownloadRecord::fromJsonValue(const QJsonValue &value) {
    if (value.isString())
        return DownloadRecord{value.toString(), QString(), std::nullopt, std::nullopt};
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    DownloadRecord r;
    // A missing or non-string value gives an empty string; the record is not rejected for it.
    r.sig = o.value(QStringLiteral("sig")).toString();
    r.display = o.value(QStringLiteral("display")).toString();
    if (o.value(QStringLiteral("path")).isString())
        r.path = o.value(QStringLiteral("path")).toString();
    if (o.value(QStringLiteral("uri")).isString())
        r.uri = o.value(QStringLiteral("uri")).toString();
    return r;
}
