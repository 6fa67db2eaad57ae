#pragma once

#include "models/instant.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// One file offered by a host.
struct SharedFile {
    QString id;           // idForPath(absolutePath)
    QString absolutePath; // host only; "" in records read from the client form
    QString path;         // display path: folder label + "/" + relative path
    QString name;
    qint64 size = 0;
    Instant modified;

    // First 16 lowercase hex digits of the SHA-1 of the UTF-8 path, taken exactly as given.
    static QString idForPath(const QString &absolutePath);

    // {"id","path","name","size","modified"} in that order, "modified" in ISO 8601 UTC.
    QByteArray toClientJson() const;
    // The same, appended to `out` (a file list writes thousands in a row).
    void appendClientJson(QByteArray &out) const;
    static std::optional<SharedFile> fromClientJson(const QJsonObject &object);

    friend bool operator==(const SharedFile &, const SharedFile &) = default;
};
