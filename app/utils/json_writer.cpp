/*
 * Builds JSON text directly in a byte array, without an intermediate document for the common value
 * types. The writer's constructor opens the object, each add() goes through key() for the comma
 * and the name and then appends its value, and finish() closes the object and moves the buffer
 * out, so a writer serves for one object. Keys and string values share appendJsonString(), which
 * falls back to a slower encoder when the text holds surrogates.
 */
#include "json_writer.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Encodes the whole text first and then escapes byte by byte. That works because all bytes of a
// multi-byte UTF-8 sequence are 0x80 or higher and can't be mistaken for a quote, backslash or
// control character.
void appendJsonStringSlow(QByteArray &out, QStringView text) {
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (char c : utf8) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // pass the test for control characters.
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

} // namespace

void appendJsonString(QByteArray &out, QStringView text) {
    static const char hex[] = "0123456789abcdef";
    // Written straight into the output, at most three bytes per UTF-16 unit or six for an escape. Text
    // with surrogates goes through QString's own UTF-8 encoder, which also decides what an unpaired one
    // becomes.
    const qsizetype start = out.size();
    // Room for the worst case plus two quotes, 20 bytes for three units, so the writes through p
    // need no bounds checks.
    out.resize(start + 2 + text.size() * 6);
    char *p = out.data() + start;
    *p++ = '"';
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u >= 0x20 && u < 0x80 && u != '"' && u != '\\') {
            *p++ = char(u);
        } else if (u >= 0x80) {
            if (ch.isSurrogate()) {
                // Drops everything written so far, including the opening quote, since the slow
                // path writes its own. p must not be used after this.
                out.truncate(start);
                appendJsonStringSlow(out, text);
                return;
            }
            // Two bytes below 0x800, else three: U+00E9 becomes c3 a9 and U+20AC becomes e2 82 ac.
            // The last byte is common to both.
            if (u < 0x800) {
                *p++ = char(0xc0 | (u >> 6));
            } else {
                *p++ = char(0xe0 | (u >> 12));
                *p++ = char(0x80 | ((u >> 6) & 0x3f));
            }
            *p++ = char(0x80 | (u & 0x3f));
        } else {
            *p++ = '\\';
            switch (u) {
            case '"':
                *p++ = '"';
                break;
            case '\\':
                *p++ = '\\';
                break;
            case '\n':
                *p++ = 'n';
                break;
            case '\r':
                *p++ = 'r';
                break;
            case '\t':
                *p++ = 't';
                break;
            case '\b':
                *p++ = 'b';
                break;
            case '\f':
                *p++ = 'f';
                break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hex[u >> 4];
                *p++ = hex[u & 15];
            }
        }
    }
    *p++ = '"';
    // Cuts off the unused part of the reserved room.
    out.truncate(p - out.constData());
}

void JsonObjectWriter::key(QStringView name) {
    // The comma goes before each key but the first, so finish() has no trailing one to remove.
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
    // A QJsonDocument holds only an array or object at its root, so the value is wrapped in an
    // array and the brackets are cut off again: [1.5] gives 1.5.
    QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out.append(wrapped.mid(1, wrapped.size() - 2));
    return *this;
}

JsonObjectWriter &JsonObjectWriter::addRaw(QStringView k, const QByteArray &json) {
    key(k);
    // Goes in unchecked; malformed text here would spoil the whole object.
    out.append(json);
    return *this;
}
