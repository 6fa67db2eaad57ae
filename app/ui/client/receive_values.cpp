/*
 * Converts peers and saved locations to string-keyed maps and back; the keys must match in both
 * directions.
 */
#include "receive_values.h"

namespace ReceiveValues {

QVariantMap fromPeer(const Peer &peer) {
    return {{QStringLiteral("id"), peer.id},
            {QStringLiteral("name"), peer.name},
            {QStringLiteral("host"), peer.host},
            {QStringLiteral("port"), peer.port},
            {QStringLiteral("onLan"), peer.onLan}};
}

// A missing key yields an empty string, 0 or false instead of an error, so an incomplete map still
// gives a `Peer`.
Peer toPeer(const QVariantMap &map) {
    Peer peer;
    peer.id = map.value(QStringLiteral("id")).toString();
    peer.name = map.value(QStringLiteral("name")).toString();
    peer.host = map.value(QStringLiteral("host")).toString();
    peer.port = map.value(QStringLiteral("port")).toInt();
    peer.onLan = map.value(QStringLiteral("onLan")).toBool();
    return peer;
}

QVariantMap fromLocation(const SavedLocation &location) {
    return {{QStringLiteral("display"), location.display},
            {QStringLiteral("path"), location.path.value_or(QString())},
            {QStringLiteral("uri"), location.uri.value_or(QString())}};
}

SavedLocation toLocation(const QVariantMap &map) {
    SavedLocation location;
    location.display = map.value(QStringLiteral("display")).toString();
    const QString path = map.value(QStringLiteral("path")).toString();
    const QString uri = map.value(QStringLiteral("uri")).toString();
    // An empty string stands for an absent part. A location with only a path goes out with "uri"
    // as "" and comes back with `uri` unset, not set to an empty string.
    if (!path.isEmpty())
        location.path = path;
    if (!uri.isEmpty())
        location.uri = uri;
    return location;
}

} // namespace ReceiveValues
