#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QStringView>

// Writes compact JSON objects with their keys in the order given. QJsonObject sorts its keys, while the
// stored and wire forms of the records keep their documented field order.
void appendJsonString(QByteArray &out, QStringView text);

class JsonObjectWriter {
public:
    JsonObjectWriter() { out.append('{'); }
    JsonObjectWriter &add(QStringView key, QStringView value);
    JsonObjectWriter &add(QStringView key, const QString &value) { return add(key, QStringView(value)); }
    JsonObjectWriter &add(QStringView key, const char *value) = delete;
    // Without this a u"" literal would decay to a pointer and be written as true.
    template <qsizetype N> JsonObjectWriter &add(QStringView key, const char16_t (&value)[N]) {
        return add(key, QStringView(value));
    }
    JsonObjectWriter &add(QStringView key, qint64 value);
    JsonObjectWriter &add(QStringView key, int value) { return add(key, qint64(value)); }
    JsonObjectWriter &add(QStringView key, bool value);
    JsonObjectWriter &add(QStringView key, const QJsonValue &value);
    // `json` must already be valid JSON text.
    JsonObjectWriter &addRaw(QStringView key, const QByteArray &json);
    QByteArray finish() {
        out.append('}');
        return std::move(out);
    }

private:
    void key(QStringView name);
    QByteArray out;
    bool first = true;
};
