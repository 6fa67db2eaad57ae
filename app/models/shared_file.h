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

    // How the platform writes paths: on Windows both / and \ separate names, elsewhere only /.
    enum class PathStyle { posix, windows };
    // First 16 lowercase hex digits of the SHA-1 of the UTF-8 path in its normal form: as given, except
    // that in a Windows path every / becomes \ and a run of separators one \ (the leading \\ of a network
    // path stays), so that a file's id does not depend on how its folder was typed. Case is kept.
    static QString idForPath(const QString &absolutePath, PathStyle style);
    // In the style of the platform this program was built for.
    static QString idForPath(const QString &absolutePath);

    // {"id","path","name","size","modified"} in that order, "modified" in ISO 8601 UTC.
    QByteArray toClientJson() const;
    // The same, appended to `out` (a file list writes thousands in a row).
    void appendClientJson(QByteArray &out) const;
    static std::optional<SharedFile> fromClientJson(const QJsonObject &object);

    friend bool operator==(const SharedFile &, const SharedFile &) = default;
};
