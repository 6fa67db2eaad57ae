#pragma once

#include "models/download_record.h"
#include "platform/desktop_shell.h"

#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Where received files go, a free name for each, and opening them afterwards.
class DownloadsService {
public:
    explicit DownloadsService(std::shared_ptr<DesktopShell> shell);

    // The chosen folder when it exists, else the user's downloads folder, else the documents folder.
    QString desktopDir(const std::optional<QString> &chosen) const;
    // A path directly inside `folder` that names no existing file. The remote name is reduced to its
    // last segment; a name that reduces to "", "." or ".." throws.
    static QString uniquePath(const QString &folder, const QString &fileName);
    // Like uniquePath, but the name is taken at once: an empty file is created there exclusively, so a
    // download running at the same moment picks the next free name instead of the same one. The caller
    // replaces the placeholder with the finished file, or removes it when the download fails.
    static QString claimUniquePath(const QString &folder, const QString &fileName);
    static QString safeFileName(const QString &remoteName);

    QCoro::Task<void> open(SavedLocation location);
    QCoro::Task<void> openFolder(SavedLocation location);

private:
    std::shared_ptr<DesktopShell> shell;
};
