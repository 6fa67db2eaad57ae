#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

// One shared folder and the subfolders left out of sharing.
struct MonitoredFolder {
    QString path;
    QString label;
    QStringList excludedSubdirs; // relative, "/"-separated

    // True when the "/"-separated relative path is an excluded entry or lies below one.
    bool isExcluded(const QString &relativePath) const;
    MonitoredFolder copyWith(const QStringList &excluded) const { return {path, label, excluded}; }

    // {"path","label","excludedSubdirs"} in that order.
    QByteArray toJsonText() const;
    static std::optional<MonitoredFolder> fromJson(const QJsonObject &object);
    static std::optional<MonitoredFolder> fromJsonText(const QByteArray &text);

    friend bool operator==(const MonitoredFolder &, const MonitoredFolder &) = default;
};
