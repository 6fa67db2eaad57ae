/*
 * Sorts files into kinds by comparing the extension of their name with fixed lists; the content is
 * never read.
 */
#include "file_kinds.h"

#include <QStringList>

namespace FileKinds {
namespace {
// Candidates must be lower-case and start with a dot, as extension() returns them, or they never
// match.
bool listed(const QString &name, std::initializer_list<const char *> extensions) {
    const QString ext = extension(name);
    if (ext.isEmpty())
        return false;
    for (const char *candidate : extensions)
        if (ext == QLatin1String(candidate))
            return true;
    return false;
}
} // namespace

// Without a slash lastIndexOf() gives -1, so mid(0) keeps the whole name. "a/b.tar.GZ" gives
// ".gz", "dir.d/readme" gives none, and ".profile" is all extension.
QString extension(const QString &name) {
    const QString last = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : last.mid(dot).toLower();
}

bool isImage(const QString &name) {
    return listed(name, {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".heic", ".heif"});
}

bool isVideo(const QString &name) {
    return listed(name, {".mp4", ".mov", ".mkv", ".avi", ".webm", ".3gp"});
}

// The first match decides, and a name in none of the lists gets the general "description" icon.
QString iconFor(const QString &name) {
    if (isImage(name))
        return QStringLiteral("image");
    if (isVideo(name))
        return QStringLiteral("movie");
    if (listed(name, {".mp3", ".wav", ".flac", ".m4a"}))
        return QStringLiteral("music_note");
    if (listed(name, {".pdf"}))
        return QStringLiteral("picture_as_pdf");
    if (listed(name, {".zip", ".rar", ".7z", ".tar", ".gz"}))
        return QStringLiteral("folder_zip");
    return QStringLiteral("description");
}

} // namespace FileKinds
