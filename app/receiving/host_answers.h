#pragma once

#include "models/shared_file.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// The answers of a host, from their bytes to records. Whoever answers at an address may be a stranger,
// so nothing here trusts the bytes: each function either returns what a well-behaved host would have
// meant or throws an AppError with a message for people. None of them touches the network, so they can
// be driven with arbitrary input.
namespace HostAnswers {

// A file id as hosts make it (SharedFile::idForPath): this many lowercase hexadecimal digits.
inline constexpr qsizetype fileIdLength = 16;
// At most this many entries in a file list; a host that indexes more is not browsed.
inline constexpr qsizetype defaultMaxFileEntries = 200000;

// The "files" of a "/files" answer, in the order sent. Entries whose "id" is not 16 lowercase
// hexadecimal digits are dropped (an id becomes part of request paths), and so is every entry that
// repeats an id already taken. Throws AppError for an answer that is not a JSON object with a "files"
// array and for a malformed entry, and AnswerTooLarge for more than `maxEntries` entries (counted before
// any is read, so a huge list costs no more than its bytes).
QList<SharedFile> fileList(const QByteArray &body, qsizetype maxEntries = defaultMaxFileEntries);

// The "token" of a "/pair" answer; throws when there is none.
QString pairToken(const QByteArray &body);

// The "retryAfter" of a locked host's "/pair" answer, held to 1 .. `longest` seconds; nothing when it
// sent no usable number.
std::optional<int> lockSeconds(const QByteArray &body, int longest);

// The "mac" of a "/proof" answer when it is 64 lowercase hexadecimal digits; nothing otherwise.
std::optional<QString> proofMac(const QByteArray &body);

// "64 KiB", "64 MiB": a limit as the messages name it.
QString limitText(qint64 bytes);
// "The host sent more than 64 MiB for its file list." — the one form every oversized answer is named in.
QString tooLargeText(const QString &limit, const QString &what);

} // namespace HostAnswers
