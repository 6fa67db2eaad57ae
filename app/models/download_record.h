#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

// What this device remembers about one file it received from a peer.
struct DownloadRecord {
    QString sig;     // modified milliseconds ":" size, at download time
    QString display; // text shown for the saved file
    std::optional<QString> path;
    std::optional<QString> uri;

    QJsonObject toJson() const;
    // An object is a record; a plain string is the older form holding only the signature.
    static std::optional<DownloadRecord> fromJsonValue(const QJsonValue &value);

    friend bool operator==(const DownloadRecord &, const DownloadRecord &) = default;
};

// Where a received file ended up.
struct SavedLocation {
    QString display;
    std::optional<QString> path;
    std::optional<QString> uri;

    friend bool operator==(const SavedLocation &, const SavedLocation &) = default;
};
