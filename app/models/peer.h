#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// A remote device, either seen on the LAN or read back from the saved peers.
struct Peer {
    QString id;
    QString name;
    QString host;
    int port = 0;
    bool onLan = false; // never stored

    QString baseUrl() const;
    // {"id","name","host","port"} in that order.
    QByteArray toJsonText() const;
    // Nothing when a required field is missing or of the wrong type.
    static std::optional<Peer> fromJson(const QJsonObject &object);
    static std::optional<Peer> fromJsonText(const QByteArray &text);

    friend bool operator==(const Peer &, const Peer &) = default;
};
