/*
 * Turns a peer into JSON text and back, and builds the HTTPS address it is reached at. Reading
 * goes from text to object to the checks on each field, and gives nothing as soon as one of them
 * does not fit.
 */
#include "peer.h"

#include "utils/json_writer.h"

#include <QJsonDocument>

QString Peer::baseUrl() const {
    return QStringLiteral("https://") + host + QLatin1Char(':') + QString::number(port);
}

QByteArray Peer::toJsonText() const {
    return JsonObjectWriter()
        .add(u"id", id)
        .add(u"name", name)
        .add(u"host", host)
        .add(u"port", port)
        .finish();
}

std::optional<Peer> Peer::fromJson(const QJsonObject &o) {
    const auto id = o.value(QStringLiteral("id"));
    const auto name = o.value(QStringLiteral("name"));
    const auto host = o.value(QStringLiteral("host"));
    const auto port = o.value(QStringLiteral("port"));
    if (!id.isString() || !name.isString() || !host.isString() || !port.isDouble())
        return std::nullopt;
    // Range first: converting a double beyond any integer is undefined.
    const double p = port.toDouble();
    // Written as a negation so that NaN fails too. The last test turns away fractions: 8080.5
    // becomes 8080 as an int, which no longer equals it.
    if (!(p >= 0 && p <= 65535) || p != double(int(p)))
        return std::nullopt;
    return Peer{id.toString(), name.toString(), host.toString(), int(p), false};
}

std::optional<Peer> Peer::fromJsonText(const QByteArray &text) {
    const auto doc = QJsonDocument::fromJson(text);
    if (!doc.isObject())
        return std::nullopt;
    return fromJson(doc.object());
}
