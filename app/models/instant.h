#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// A point in time with microsecond precision. File modification times travel at that precision on the
// wire, which QDateTime (milliseconds) cannot hold.
struct Instant {
    qint64 micros = 0; // since 1970-01-01T00:00:00Z

    static Instant fromMillis(qint64 ms) { return {ms * 1000}; }
    static Instant fromMicros(qint64 us) { return {us}; }
    static Instant fromDateTime(const QDateTime &dt) { return fromMillis(dt.toMSecsSinceEpoch()); }
    static Instant now();

    // Whole milliseconds, rounded towards minus infinity.
    qint64 toMillis() const;
    QDateTime toLocalDateTime() const { return QDateTime::fromMSecsSinceEpoch(toMillis()); }

    // UTC, three digits of milliseconds, three more of microseconds only when they are not zero, "Z".
    QString toIso8601() const;
    // Accepts any number of fraction digits and a "Z" or +hh:mm offset; nothing on malformed text.
    static std::optional<Instant> parseIso8601(const QString &text);

    friend auto operator<=>(const Instant &, const Instant &) = default;
};
