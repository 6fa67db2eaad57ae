#include "downloads_service.h"

#include "utils/errors.h"

#include <QDir>
#include <QFileInfo>

DownloadsService::DownloadsService(std::shared_ptr<DesktopShell> desktop) : shell(std::move(desktop)) {}

QString DownloadsService::desktopDir(const std::optional<QString> &chosen) const {
    if (chosen && !chosen->isEmpty() && QFileInfo(*chosen).isDir())
        return *chosen;
    if (auto downloads = shell->downloadsFolder())
        return *downloads;
    return shell->documentsFolder();
}

QString DownloadsService::safeFileName(const QString &remoteName) {
    qsizetype cut = -1;
    for (QChar sep : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':')})
        cut = std::max(cut, remoteName.lastIndexOf(sep));
    QString name = remoteName.mid(cut + 1);
    // A NUL would end the name early at the system call.
    name.remove(QChar(0));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw AppError(QStringLiteral("Unusable file name: ") + remoteName);
    return name;
}

QString DownloadsService::uniquePath(const QString &folder, const QString &fileName) {
    const QString name = safeFileName(fileName);
    const QDir dir(folder);
    QString candidate = dir.filePath(name);
    if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
        return candidate;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0;
    const QString base = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot) : QString();
    for (int n = 1;; ++n) {
        candidate = dir.filePath(base + QStringLiteral(" (%1)").arg(n) + extension);
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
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
