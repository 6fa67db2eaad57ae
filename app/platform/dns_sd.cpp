/*
 * Reads and writes DNS-SD TXT attributes and shortens UTF-8 text to a byte limit.
 */
#include "dns_sd.h"

namespace {

char asciiLower(char c) {
    // Folds ASCII letters alone, so key comparison doesn't depend on the locale and other bytes
    // must match exactly.
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool sameKey(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::optional<QByteArray> txtValue(const QList<QByteArray> &txt, QByteArrayView key) {
    for (const QByteArray &entry : txt) {
        // The first "=" ends the key, so "a=b=c" has the value "b=c".
        const qsizetype eq = entry.indexOf('=');
        const QByteArrayView entryKey = eq < 0 ? QByteArrayView(entry) : QByteArrayView(entry).first(eq);
        // A string without a key carries nothing.
        if (entryKey.isEmpty())
            continue;
        if (sameKey(entryKey, key))
            return eq < 0 ? QByteArray("") : entry.mid(eq + 1);
    }
    return std::nullopt;
}

QByteArray txtEntry(QByteArrayView key, const QByteArray &value) {
    return key.toByteArray() + '=' + value;
}

QByteArray clipUtf8(const QByteArray &text, int maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    // The text is longer than maxBytes here, so text[end] exists. Cutting "aé" (61 C3 A9) to 2
    // bytes finds A9 at the cut, steps back to C3 and keeps "a".
    qsizetype end = maxBytes;
    // Step back over continuation bytes so that the cut falls before a lead byte.
    while (end > 0 && (uchar(text[end]) & 0xC0) == 0x80)
        --end;
    return text.left(end);
}
