/*
 * Converts a microsecond count since the Unix epoch to and from milliseconds and ISO 8601 text.
 * Formatting splits the count into floored milliseconds and a remainder of 0 to 999 microseconds,
 * writes the usual years digit by digit and leaves the rest to QDateTime. Parsing goes the other
 * way: a pattern checks the shape, range checks cover the numbers, and QDateTime applies the zone
 * before the fraction is added.
 */
#include "instant.h"

#include <QRegularExpression>
#include <chrono>

Instant Instant::now() {
    using namespace std::chrono;
    return {duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()};
}

qint64 Instant::toMillis() const {
    // Integer division truncates towards zero, so a negative remainder means going one lower: -1
    // gives quotient 0, remainder -1 and result -1. toIso8601 needs this so that its remainder
    // (here 999) is never negative.
    qint64 q = micros / 1000;
    if (micros % 1000 < 0)
        --q;
    return q;
}

QString Instant::toIso8601() const {
    const qint64 ms = toMillis();
    const int extraMicros = int(micros - ms * 1000);
    // Written by hand for the years 1 to 9999: QDateTime's formatting costs microseconds per call, and a
    // file list writes one per file.
    using namespace std::chrono;
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
    const year_month_day date(day);
    const int y = int(date.year());
    if (y >= 1 && y <= 9999) {
        // The day was floored too, so this time since midnight is not negative before 1970: ms =
        // -1 gives 86399999, written as 23:59:59.999.
        qint64 rest = ms - duration_cast<milliseconds>(day.time_since_epoch()).count();
        const int milli = int(rest % 1000);
        rest /= 1000;
        char text[32];
        char *p = text;
        const auto put = [&p](int value, int digits) {
            for (int i = digits - 1; i >= 0; --i, value /= 10)
                p[i] = char('0' + value % 10);
            p += digits;
        };
        put(y, 4);
        *p++ = '-';
        put(int(unsigned(date.month())), 2);
        *p++ = '-';
        put(int(unsigned(date.day())), 2);
        *p++ = 'T';
        put(int(rest / 3600), 2);
        *p++ = ':';
        put(int(rest / 60 % 60), 2);
        *p++ = ':';
        put(int(rest % 60), 2);
        *p++ = '.';
        put(milli, 3);
        if (extraMicros != 0)
            put(extraMicros, 3);
        *p++ = 'Z';
        return QString::fromLatin1(text, p - text);
    }
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    QString text = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (extraMicros != 0)
        text += QStringLiteral("%1").arg(extraMicros, 3, 10, QLatin1Char('0'));
    text += QLatin1Char('Z');
    return text;
}

std::optional<Instant> Instant::parseIso8601(const QString &text) {
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int h = m.captured(4).toInt(), mi = m.captured(5).toInt();
    const int s = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    if (!date.isValid() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    qint64 fraction = 0;
    // Digits past the sixth are cut off, not rounded, and short fractions are padded on the right:
    // "5" becomes 500000.
    QString frac = m.captured(7).left(6);
    if (!frac.isEmpty())
        fraction = frac.leftJustified(6, QLatin1Char('0')).toLongLong();
    const QString zone = m.captured(8);
    QDateTime dt;
    if (zone.isEmpty()) {
        // Text without a zone is taken as this machine's local time.
        dt = QDateTime(date, QTime(h, mi, s), Qt::LocalTime);
    } else {
        int offset = 0;
        if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
            QString digits = zone.mid(1).remove(QLatin1Char(':'));
            // "+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds; with "+05" the minutes are empty
            // and count as 0.
            offset = digits.left(2).toInt() * 3600 + digits.mid(2, 2).toInt() * 60;
            if (zone.startsWith(QLatin1Char('-')))
                offset = -offset;
        }
        dt = QDateTime(date, QTime(h, mi, s), Qt::OffsetFromUTC, offset);
    }
    if (!dt.isValid())
        return std::nullopt;
    return Instant{dt.toSecsSinceEpoch() * 1000000 + fraction};
}
