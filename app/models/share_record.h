#pragma once

#include "models/instant.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// One file served by this host to another device.
struct ShareRecord {
    Instant time;
    QString deviceId;
    QString deviceName = QStringLiteral("Unknown device");
    QString fileId;
    QString path;
    qint64 size = 0;
    Instant modified;
    // The device deleted the file rather than fetched it.
    bool deleted = false;

    // Short keys "t","did","dn","fid","p","s","m" in that order, and "del" for a deletion; times in
    // milliseconds.
    QByteArray toJsonText() const;
    // Fails only when "t" is missing, not a number or beyond what an Instant holds; an "s" or "m" out of
    // range reads as absent.
    static std::optional<ShareRecord> fromJson(const QJsonObject &object);
    static std::optional<ShareRecord> fromJsonText(const QByteArray &text);

    friend bool operator==(const ShareRecord &, const ShareRecord &) = default;
};
