#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <optional>

// Partial downloads in the host API: the "Range" a client asks with, the "Content-Range" a host answers
// with, and the entity tag that tells a client whether what it holds still belongs to the file. Only
// single byte ranges are spoken; text alone, so both sides and arbitrary input can be driven here.
namespace ByteRange {

struct Span {
    qint64 start = 0;
    qint64 length = 0;

    friend bool operator==(const Span &, const Span &) = default;
};

struct Request {
    enum Kind {
        whole,        // no usable range: the whole file, 200
        partial,      // `span` of the file, 206
        unsatisfiable // starts at or past the end, 416
    };
    Kind kind = whole;
    Span span;

    friend bool operator==(const Request &, const Request &) = default;
};

// What a "Range" value asks of a file of `size` bytes: "bytes=N-", "bytes=N-M" (M cut to the end) and
// "bytes=-N" (the last N). Anything else (several ranges, other units, malformed numbers) is ignored, as
// HTTP allows, and the whole file is sent.
Request parse(const std::optional<QByteArray> &range, qint64 size);

// The entity tag of a file's current contents: its modification time and its size, quoted.
QByteArray entityTag(qint64 modifiedNanoseconds, qint64 size);

// Whether an "If-Range" value lets a range be served: only an entity tag equal to `tag` does (a date,
// or a weak tag, never matches, so the whole file is sent).
bool ifRangeHolds(const std::optional<QByteArray> &ifRange, const QByteArray &tag);

// "bytes 100-199/1000"; "bytes */1000" for an unsatisfiable range.
QByteArray contentRange(const Span &span, qint64 size);
QByteArray unsatisfiedRange(qint64 size);

// The start, length and full size of a "Content-Range" answer: "bytes A-B/N" with A <= B < N; nothing
// for any other form.
struct Answered {
    Span span;
    qint64 size = 0;
};
std::optional<Answered> parseContentRange(QByteArrayView value);

// "bytes=N-", the request to resume after N bytes.
QByteArray resumeFrom(qint64 offset);

} // namespace ByteRange
