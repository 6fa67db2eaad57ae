#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// The golden exchanges of protocol/vectors/, which the tests of both ends of the wire replay. Needs only
// Qt Core, so the relay's own tests use it too.
inline QJsonArray protocolVectors(const char *file) {
    QFile in(QStringLiteral(SENDWICK_PROTOCOL_VECTORS "/") + QLatin1String(file));
    if (!in.open(QIODevice::ReadOnly))
        qFatal("cannot read the protocol vectors %s", file);
    return QJsonDocument::fromJson(in.readAll()).object().value(QLatin1String("vectors")).toArray();
}

inline QByteArray vectorText(const QJsonObject &vector, const char *key) {
    return vector.value(QLatin1String(key)).toString().toUtf8();
}
