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
    // Where desktopDir puts files, in words: the chosen folder, else "System Downloads (" + the folder
    // + ")", followed by why a chosen folder is not used when it went away.
    QString locationLabel(const std::optional<QString> &chosen) const;
    // A path directly inside `folder` that names no existing file. The remote name is reduced to its
    // last segment; a name that reduces to "", "." or ".." throws.
    static QString uniquePath(const QString &folder, const QString &fileName);
    // Like uniquePath, but the name is taken at once: an empty file is created there exclusively, so a
    // download running at the same moment picks the next free name instead of the same one. The caller
    // replaces the placeholder with the finished file, or removes it when the download fails.
    static QString claimUniquePath(const QString &folder, const QString &fileName);

    // The name of a resumable download: a path directly inside `folder` where neither it nor it +
    // ".part" exists, claimed by creating the part exclusively (empty). The download writes the part and
    // renames it to the returned path once it is complete.
    static QString claimPartPath(const QString &folder, const QString &fileName);

    // What a saved name must avoid besides path separators. Every system: control characters and the
    // bidirectional embeddings, overrides and isolates (which make "<U+202E>gnp.exe" read as
    // "exe.png"). Windows also: the device names (CON, NUL, COM1 …, with any extension), the
    // characters <>"|?* and a final dot or space, which it drops.
    enum class NameRules { posix, windows };
#ifdef Q_OS_WIN
    static constexpr NameRules nativeNameRules = NameRules::windows;
#else
    static constexpr NameRules nativeNameRules = NameRules::posix;
#endif
    // The last segment of the remote name, with whatever `rules` forbid replaced by "_"; throws for a
    // segment that is "", "." or "..".
    static QString safeFileName(const QString &remoteName, NameRules rules = nativeNameRules);

    // What is kept free on a volume of `volumeBytes` while files are saved to it: 5 % of it, at most
    // 1 GiB. A share, so a small stick can still take files; at most a gigabyte, so a big disk is not
    // held back by tens of them.
    static qint64 reserveFor(qint64 volumeBytes);
    // Throws AppError when saving `bytes` more in `folder` would leave less than `keptFree` (the
    // volume's reserveFor when none is given) free on its volume.
    static void ensureRoom(const QString &folder, qint64 bytes, std::optional<qint64> keptFree);

    QCoro::Task<void> open(SavedLocation location);
    QCoro::Task<void> openFolder(SavedLocation location);

private:
    std::shared_ptr<DesktopShell> shell;
};
