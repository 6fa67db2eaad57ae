#include "json_writer.h"

#include <QJsonArray>
#include <QJsonDocument>

void appendJsonString(QByteArray &out, QStringView text) {
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        default:
            if (u < 0x20) {
                out.append("\\u00");
                out.append(hex[u >> 4]);
                out.append(hex[u & 15]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

void JsonObjectWriter::key(QStringView name) {
    if (!first)
        out.append(',');
    first = false;
    appendJsonString(out, name);
    out.append(':');
}

JsonObjectWriter &JsonObjectWriter::add(QStringView k, QStringView value) {
    key(k);
    appendJsonString(out, value);
    return *this;
}

JsonObjectWriter &JsonObjectWriter::add(QStringView k, qint64 value) {
    key(k);
    out.append(QByteArray::number(value));
    return *this;
}

JsonObjectWriter &JsonObjectWriter::add(QStringView k, bool value) {
    key(k);
    out.append(value ? "true" : "false");
    return *this;
}

JsonObjectWriter &JsonObjectWriter::add(QStringView k, const QJsonValue &value) {
    key(k);
    QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out.append(wrapped.mid(1, wrapped.size() - 2));
    return *this;
}

JsonObjectWriter &JsonObjectWriter::addRaw(QStringView k, const QByteArray &json) {
    key(k);
    out.append(json);
    return *this;
}
