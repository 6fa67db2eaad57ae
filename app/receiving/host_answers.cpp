/*
 * Reads the bodies of a host's answers into values for the client and words the errors for answers
 * it refuses. The file list takes two passes: Scanner first marks where each entry starts and how
 * long it is, then each entry is cut out and parsed alone, so a list over the limit is refused
 * before a single record is built. The short answers are parsed whole. fileList and pairToken
 * throw on an answer they can't use, while lockSeconds and proofMac return nothing and leave the
 * decision to the caller.
 */
#include "host_answers.h"

#include "sharing/host_protocol.h"
#include "utils/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QSet>
#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void unreadable(const QString &reason) {
    throw AppError(QStringLiteral("The host's answer could not be read (%1).").arg(reason));
}

QJsonDocument decodeJson(const QByteArray &body) {
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        unreadable(error.errorString());
    return doc;
}

// Walks the structure of a JSON text without building it, so that a list of millions of entries can be
// counted and cut into its entries before any of them costs memory. Values it only skips are checked
// for their brackets and strings alone; the entries it hands out are read in full by the JSON parser.
class Scanner {
public:
    // Keeps bare pointers into `bytes`, which must outlive the scanner and stay unchanged.
    explicit Scanner(const QByteArray &bytes)
        : begin(bytes.constData()), at(begin), end(begin + bytes.size()) {}

    qsizetype position() const { return at - begin; }
    bool atEnd() {
        spaces();
        return at == end;
    }
    bool take(char c) {
        spaces();
        if (at == end || *at != c)
            return false;
        ++at;
        return true;
    }
    bool next(char c) {
        spaces();
        return at != end && *at == c;
    }
    void spaces() {
        while (at != end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r'))
            ++at;
    }
    // The caller must stand on the opening quote. The byte after a backslash is passed over
    // unread, so \" does not end the string; the bytes of a multi-byte UTF-8 character can't equal
    // a quote or a backslash.
    void skipString() {
        ++at; // the opening quote
        while (at != end) {
            const char c = *at++;
            if (c == '"')
                return;
            if (c == '\\') {
                if (at == end)
                    break;
                ++at;
            }
        }
        fail();
    }
    void skipValue() {
        spaces();
        if (at == end)
            fail();
        const char first = *at;
        if (first == '"') {
            skipString();
            return;
        }
        if (first == '{' || first == '[') {
            // Iterative, so that deep nesting costs no stack; the parser's own nesting limit applies to
            // what is read.
            std::vector<char> open;
            // `open` holds the closers still due. For {"a":[1]} it grows to } and ], the ] takes
            // off one, the last } empties it, and the loop stops just past the value.
            do {
                if (at == end)
                    fail();
                const char c = *at;
                if (c == '"') {
                    skipString();
                    // skipString has already moved past the closing quote; falling through to ++at
                    // would lose the byte after it.
                    continue;
                }
                if (c == '{' || c == '[') {
                    open.push_back(c == '{' ? '}' : ']');
                } else if (c == '}' || c == ']') {
                    if (open.empty() || open.back() != c)
                        fail();
                    open.pop_back();
                }
                ++at;
            } while (!open.empty());
            return;
        }
        const char *start = at;
        // Numbers, true, false and null each match as one run, and so does "12abc": in a list
        // entry the parser refuses it later, in a skipped value it passes.
        while (at != end &&
               (std::isalnum(static_cast<unsigned char>(*at)) || *at == '-' || *at == '+' || *at == '.'))
            ++at;
        // An empty run means that no value stands here, as after the comma in [1,].
        if (at == start)
            fail();
    }
    [[noreturn]] void fail() const {
        if (at == end)
            unreadable(QStringLiteral("it ends too early"));
        unreadable(QStringLiteral("unexpected character at byte %1").arg(position()));
    }

private:
    const char *begin;
    const char *at;
    const char *end;
};

// A key as text: most keys hold no escapes and are compared as they are.
QString keyText(QByteArrayView quoted) {
    const QByteArrayView inner = quoted.sliced(1, quoted.size() - 2);
    if (!inner.contains('\\'))
        return QString::fromUtf8(inner);
    return decodeJson("[" + quoted.toByteArray() + "]").array().at(0).toString();
}

} // namespace

namespace HostAnswers {

QList<SharedFile> fileList(const QByteArray &body, qsizetype maxEntries) {
    Scanner scan(body);
    if (!scan.take('{'))
        scan.fail();
    std::vector<std::pair<qsizetype, qsizetype>> entries; // start and length in `body`
    bool listed = false;
    if (!scan.take('}')) {
        for (;;) {
            if (!scan.next('"'))
                scan.fail();
            const qsizetype keyStart = scan.position();
            scan.skipString();
            const QString key = keyText(QByteArrayView(body).sliced(keyStart, scan.position() - keyStart));
            if (!scan.take(':'))
                scan.fail();
            // The first list counts; a repeated key is skipped like an unknown one.
            if (key == HostProtocol::latin1(protocol::keys::files) && !listed) {
                listed = true;
                if (!scan.take('['))
                    throw AppError(QStringLiteral("The host's answer holds no file list."));
                if (!scan.take(']')) {
                    for (;;) {
                        // Without this, `start` could lie on white space and the test for '{'
                        // below would refuse a good entry.
                        scan.spaces();
                        const qsizetype start = scan.position();
                        scan.skipValue();
                        // Exactly `maxEntries` are stored; with a limit of 2 the third throws.
                        // Repeated and unusable ids count here, as they are dropped only later.
                        if (qsizetype(entries.size()) == maxEntries)
                            throw AnswerTooLarge(tooLargeText(QLocale(QLocale::English).toString(maxEntries) +
                                                                  QStringLiteral(" entries"),
                                                              QStringLiteral("its file list")));
                        entries.emplace_back(start, scan.position() - start);
                        if (scan.take(','))
                            continue;
                        if (scan.take(']'))
                            break;
                        scan.fail();
                    }
                }
            } else {
                scan.skipValue();
            }
            if (scan.take(','))
                continue;
            if (scan.take('}'))
                break;
            scan.fail();
        }
    }
    if (!scan.atEnd())
        scan.fail();
    if (!listed)
        throw AppError(QStringLiteral("The host's answer holds no file list."));

    QList<SharedFile> files;
    files.reserve(qsizetype(entries.size()));
    QSet<QString> ids;
    ids.reserve(qsizetype(entries.size()));
    for (const auto &[start, length] : entries) {
        if (body.at(start) != '{')
            throw AppError(QStringLiteral("The host's answer holds a malformed file entry."));
        const QJsonDocument entry = decodeJson(body.sliced(start, length));
        if (!entry.isObject())
            throw AppError(QStringLiteral("The host's answer holds a malformed file entry."));
        const QJsonObject object = entry.object();
        const QJsonValue id = object.value(HostProtocol::latin1(protocol::keys::id));
        // An entry without a usable id, or with one already listed, is left out and the rest
        // stands, so the first of two duplicates wins. An entry that fromClientJson can't read
        // fails the whole list instead.
        if (!id.isString() || !HostProtocol::isLowerHex(id.toString(), fileIdLength) ||
            ids.contains(id.toString()))
            continue;
        auto file = SharedFile::fromClientJson(object);
        if (!file)
            throw AppError(QStringLiteral("The host's answer holds a malformed file entry."));
        ids.insert(file->id);
        files.append(std::move(*file));
    }
    return files;
}

QString pairToken(const QByteArray &body) {
    const QJsonValue token = decodeJson(body).object().value(HostProtocol::latin1(protocol::keys::token));
    if (!token.isString())
        throw AppError(QStringLiteral("Pairing answer without a token."));
    return token.toString();
}

std::optional<int> lockSeconds(const QByteArray &body, int longest) {
    const QJsonValue value =
        QJsonDocument::fromJson(body).object().value(HostProtocol::latin1(protocol::keys::retryAfter));
    // A body that can't be parsed gives an empty object and ends here too. With `longest` at 600,
    // 0.4 becomes 1, 45.9 becomes 45 and 1e300 becomes 600.
    if (!value.isDouble())
        return std::nullopt;
    // Clamped as a double first: a stranger's 1e300 must not overflow the conversion.
    return std::clamp(int(std::clamp(value.toDouble(), 1.0, double(longest))), 1, longest);
}

std::optional<QString> proofMac(const QByteArray &body) {
    const QJsonValue mac =
        QJsonDocument::fromJson(body).object().value(HostProtocol::latin1(protocol::keys::mac));
    if (!mac.isString() || !HostProtocol::isLowerHex(mac.toString(), 64))
        return std::nullopt;
    return mac.toString();
}

QString limitText(qint64 bytes) {
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = kib * kib;
    // Only whole multiples take the larger unit: 65536 gives "64 KiB", 1536 gives "1536 bytes".
    // The lower bound keeps 0 from reading "0 MiB".
    if (bytes >= mib && bytes % mib == 0)
        return QStringLiteral("%1 MiB").arg(bytes / mib);
    if (bytes >= kib && bytes % kib == 0)
        return QStringLiteral("%1 KiB").arg(bytes / kib);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString tooLargeText(const QString &limit, const QString &what) {
    // Both texts go in by one call, so a "%2" inside `limit` is not replaced.
    return QStringLiteral("The host sent more than %1 for %2.").arg(limit, what);
}

} // namespace HostAnswers
