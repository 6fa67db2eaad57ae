/*
 * Decides whether a relative path is left out of sharing, and converts a folder to and from JSON
 * text. Reading insists on a path and a label, but is lenient about the exclusion list.
 */
#include "monitored_folder.h"

#include "utils/json_writer.h"

#include <QJsonArray>
#include <QJsonDocument>

bool MonitoredFolder::isExcluded(const QString &rel) const {
    for (const QString &entry : excludedSubdirs) {
        if (rel == entry)
            return true;
        // The size test keeps at() in range, and the slash test makes the match end at a name
        // boundary: "docs" excludes "docs/a" but not "docs2/a". Case matters.
        if (rel.size() > entry.size() && rel.startsWith(entry) && rel.at(entry.size()) == QLatin1Char('/'))
            return true;
    }
    return false;
}

QByteArray MonitoredFolder::toJsonText() const {
    return JsonObjectWriter()
        .add(u"path", path)
        .add(u"label", label)
        .add(u"excludedSubdirs", QJsonValue(QJsonArray::fromStringList(excludedSubdirs)))
        .finish();
}

std::optional<MonitoredFolder> MonitoredFolder::fromJson(const QJsonObject &o) {
    const auto path = o.value(QStringLiteral("path"));
    const auto label = o.value(QStringLiteral("label"));
    if (!path.isString() || !label.isString())
        return std::nullopt;
    MonitoredFolder folder{path.toString(), label.toString(), {}};
    const auto excluded = o.value(QStringLiteral("excludedSubdirs"));
    if (excluded.isArray()) {
        // Entries that are not strings are skipped without rejecting the folder. A missing or null
        // list means no exclusions, while a value of another type fails below.
        for (const auto &entry : excluded.toArray())
            if (entry.isString())
                folder.excludedSubdirs.append(entry.toString());
    } else if (!excluded.isUndefined() && !excluded.isNull()) {
        return std::nullopt;
    }
    return folder;
}

std::optional<MonitoredFolder> MonitoredFolder::fromJsonText(const QByteArray &text) {
    const auto doc = QJsonDocument::fromJson(text);
    if (!doc.isObject())
        return std::nullopt;
    return fromJson(doc.object());
}
