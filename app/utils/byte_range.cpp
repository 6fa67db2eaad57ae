/*
 * Reads and writes the text of HTTP byte-range headers. parse() turns a request into a kind and a
 * span, contentRange() and unsatisfiedRange() word the answer, and resumeFrom() and
 * parseContentRange() serve the asking side. Spans hold a start and a length while the text names
 * the last byte inclusively, hence the ones added and subtracted.
 */
#include "byte_range.h"

namespace {

// Decimal digits only, without sign or spaces, and small enough for a file size.
std::optional<qint64> number(QByteArrayView text) {
    // Eighteen digits stay below 10^18, which qint64 holds, so the loop cannot overflow.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

namespace ByteRange {

Request parse(const std::optional<QByteArray> &range, qint64 size) {
    if (!range)
        return {};
    QByteArrayView value = QByteArrayView(*range).trimmed();
    if (!value.startsWith("bytes="))
        return {};
    value = value.sliced(6).trimmed();
    const qsizetype dash = value.indexOf('-');
    if (dash < 0 || value.contains(','))
        return {};
    const QByteArrayView first = value.first(dash).trimmed();
    const QByteArrayView last = value.sliced(dash + 1).trimmed();
    if (first.isEmpty()) {
        // The last N bytes; none asked for is unsatisfiable, more than there are is the whole file.
        const auto suffix = number(last);
        if (!suffix)
            return {};
        if (*suffix == 0 || size == 0)
            return {Request::unsatisfiable, {}};
        // Of 1000 bytes, "bytes=-200" gives start 800 and length 200; "bytes=-5000" gives start 0
        // and length 1000.
        const qint64 length = std::min(*suffix, size);
        return {Request::partial, {size - length, length}};
    }
    const auto start = number(first);
    if (!start)
        return {};
    qint64 end = size - 1;
    if (!last.isEmpty()) {
        const auto given = number(last);
        // A backwards range counts as malformed and is ignored, not unsatisfiable.
        if (!given || *given < *start)
            return {};
        end = std::min(*given, size - 1);
    }
    // Past this check the end is at least the start, so the length is positive: "bytes=900-2000"
    // of 1000 bytes ends at 999, length 100.
    if (*start >= size)
        return {Request::unsatisfiable, {}};
    return {Request::partial, {*start, end - *start + 1}};
}

QByteArray entityTag(qint64 modifiedNanoseconds, qint64 size) {
    // The quotes are part of the tag, and ifRangeHolds() compares them too.
    return '"' + QByteArray::number(modifiedNanoseconds, 16) + '-' + QByteArray::number(size, 16) + '"';
}

bool ifRangeHolds(const std::optional<QByteArray> &ifRange, const QByteArray &tag) {
    if (!ifRange)
        return true;
    return QByteArrayView(*ifRange).trimmed() == QByteArrayView(tag);
}

QByteArray contentRange(const Span &span, qint64 size) {
    return "bytes " + QByteArray::number(span.start) + '-' +
           QByteArray::number(span.start + span.length - 1) + '/' + QByteArray::number(size);
}

QByteArray unsatisfiedRange(qint64 size) {
    return "bytes */" + QByteArray::number(size);
}

std::optional<Answered> parseContentRange(QByteArrayView value) {
    value = value.trimmed();
    if (!value.startsWith("bytes "))
        return std::nullopt;
    value = value.sliced(6).trimmed();
    const qsizetype dash = value.indexOf('-');
    const qsizetype slash = value.indexOf('/');
    // Also catches a missing slash, whose index is -1.
    if (dash < 0 || slash < dash)
        return std::nullopt;
    const auto first = number(value.first(dash));
    const auto last = number(value.sliced(dash + 1, slash - dash - 1));
    const auto size = number(value.sliced(slash + 1));
    if (!first || !last || !size || *first > *last || *last >= *size)
        return std::nullopt;
    return Answered{{*first, *last - *first + 1}, *size};
}

QByteArray resumeFrom(qint64 offset) {
    return "bytes=" + QByteArray::number(offset) + '-';
}

} // namespace ByteRange
