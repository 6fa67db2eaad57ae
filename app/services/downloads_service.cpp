/*
 * Picks the folder for received files, turns a sender's file name into a free path there, and
 * passes saved files to the desktop shell. Both path functions run firstFreeName, which cleans the
 * name through safeFileName and then offers numbered candidates; they differ only in the test that
 * accepts one. The shell is the only state, and naming doesn't use it.
 */
#include "downloads_service.h"

#include "utils/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

DownloadsService::DownloadsService(std::shared_ptr<DesktopShell> desktop) : shell(std::move(desktop)) {}

QString DownloadsService::desktopDir(const std::optional<QString> &chosen) const {
    // Checked on every call, so a chosen folder that disappears is passed over and used again once
    // it is back.
    if (chosen && !chosen->isEmpty() && QFileInfo(*chosen).isDir())
        return *chosen;
    if (auto downloads = shell->downloadsFolder())
        return *downloads;
    return shell->documentsFolder();
}

QString DownloadsService::safeFileName(const QString &remoteName) {
    qsizetype cut = -1;
    // All three separators count on every platform: "../a\b:c.txt" becomes "c.txt". With none
    // found, cut stays -1 and the whole name is kept.
    for (QChar sep : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':')})
        cut = std::max(cut, remoteName.lastIndexOf(sep));
    QString name = remoteName.mid(cut + 1);
    // A NUL would end the name early at the system call.
    name.remove(QChar(0));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw AppError(QStringLiteral("Unusable file name: ") + remoteName);
    return name;
}

namespace {

bool taken(const QString &path) {
    // exists() follows links and is false for a dangling one, so links are tested separately.
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

// Offers name, then name (1), name (2), … in the folder until `accept` takes one.
template <typename Accept>
QString firstFreeName(const QString &folder, const QString &fileName, Accept accept) {
    const QString name = DownloadsService::safeFileName(fileName);
    const QDir dir(folder);
    QString candidate = dir.filePath(name);
    if (accept(candidate))
        return candidate;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot starts no extension: ".env" becomes ".env (1)", while "a.tar.gz" becomes
    // "a.tar (1).gz".
    const bool hasExtension = dot > 0;
    const QString base = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot) : QString();
    for (int n = 1;; ++n) {
        candidate = dir.filePath(base + QStringLiteral(" (%1)").arg(n) + extension);
        if (accept(candidate))
            return candidate;
    }
}

} // namespace

QString DownloadsService::uniquePath(const QString &folder, const QString &fileName) {
    return firstFreeName(folder, fileName, [](const QString &candidate) { return !taken(candidate); });
}

QString DownloadsService::claimUniquePath(const QString &folder, const QString &fileName) {
    return firstFreeName(folder, fileName, [](const QString &candidate) {
        // Exclusive creation does not follow a symbolic link, dangling or not.
        QFile placeholder(candidate);
        if (placeholder.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return true;
        // Only a name in use justifies trying the next number. Other failures, such as a missing
        // folder, would recur for each candidate and the search would never end.
        if (taken(candidate))
            return false;
        throw FileSystemError(
            QStringLiteral("Cannot create %1: %2").arg(candidate, placeholder.errorString()));
    });
}

QCoro::Task<void> DownloadsService::open(SavedLocation location) {
    if (location.uri)
        co_return; // content URIs come only from media-store platforms
    if (location.path)
        co_await shell->openFile(*location.path);
}

QCoro::Task<void> DownloadsService::openFolder(SavedLocation location) {
    if (location.uri)
        co_return;
    if (location.path)
        co_await shell->revealFile(*location.path);
}
