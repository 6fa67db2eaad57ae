#pragma once

#include "protocol/routes.h"
#include "protocol/tunnel_wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <string_view>

// The protocol library's paths and tunnel words in the forms tests write requests with, so that no test
// spells a route of its own. Needs only Qt Core and protocol/, so the relay's tests use it too. The wire
// text itself is pinned by the golden vectors (protocol/vectors/), which tests replay as written.
namespace testWire {

using protocol::RouteId;

inline QByteArray bytes(std::string_view text) {
    return QByteArray(text.data(), qsizetype(text.size()));
}
inline QString text(std::string_view text) {
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// A host route's path, `fileId` appended for routes that take one (as given: not encoded here).
inline QByteArray path(RouteId id, QByteArrayView fileId = {}) {
    return bytes(protocol::hostPath(id, std::string_view(fileId.data(), size_t(fileId.size()))));
}
inline QString pathText(RouteId id, const QString &fileId = {}) {
    return QString::fromLatin1(path(id, fileId.toUtf8()));
}

// "/h/<device id>": where a relay serves that host's API.
inline QByteArray relayBase(QByteArrayView deviceId) {
    return bytes(protocol::relay::hostBase(std::string_view(deviceId.data(), size_t(deviceId.size()))));
}
inline QString relayBaseText(const QString &deviceId) {
    return QString::fromLatin1(relayBase(deviceId.toUtf8()));
}
// "/h/<device id><host route>".
inline QByteArray relayPath(QByteArrayView deviceId, RouteId id, QByteArrayView fileId = {}) {
    return relayBase(deviceId) + path(id, fileId);
}
inline QString relayPathText(const QString &deviceId, RouteId id, const QString &fileId = {}) {
    return QString::fromLatin1(relayPath(deviceId.toUtf8(), id, fileId.toUtf8()));
}
// "/ws?id=<device id>": the target of a host's tunnel upgrade (the id as given: not encoded here).
inline QByteArray tunnelTarget(QByteArrayView deviceId) {
    return bytes(protocol::relay::tunnelPath) + '?' + bytes(protocol::relay::hostIdParameter) + '=' +
           deviceId.toByteArray();
}

// Byte 0 of a tunnel frame that carries body data.
inline constexpr char dataFrameKind = char(protocol::tunnel::dataFrameKind);

inline QByteArray tunnelProtocol() {
    return bytes(protocol::tunnel::tunnelProtocol);
}
inline QByteArray hostKeyHeader() {
    return bytes(protocol::tunnel::hostKeyHeader);
}
inline QByteArray secretHeader() {
    return bytes(protocol::tunnel::secretHeader);
}

// "<method> <target> <version>\r\n": the request line of a raw request head.
inline QByteArray requestLine(QByteArrayView method, QByteArrayView target,
                              QByteArrayView version = "HTTP/1.1") {
    return method.toByteArray() + ' ' + target.toByteArray() + ' ' + version.toByteArray() + "\r\n";
}

} // namespace testWire
