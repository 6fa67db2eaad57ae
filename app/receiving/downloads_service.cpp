/*
 * Turns a name sent by a host into a path in a local folder and can reserve that path on disk.
 * safeFileName cuts and cleans the name, then firstFreeName offers numbered variants until the
 * callback of uniquePath, claimUniquePath or claimPartPath accepts one. The two claiming callbacks
 * let exclusive file creation decide between downloads that run at once. ensureRoom is a separate
 * check that holds no space, so its answer describes only the moment of the call.
 */
#include "downloads_service.h"

#include "platform/file_system.h"
#include "utils/errors.h"
#include "utils/format.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

DownloadsService::DownloadsService(std::shared_ptr<DesktopShell> desktop) : shell(std::move(desktop)) {}

QString DownloadsService::desktopDir(const std::optional<QString> &chosen) const {
    if (chosen && !chosen->isEmpty() && QFileInfo(*chosen).isDir())
        return *chosen;
    if (auto downloads = shell->downloadsFolder())
        return *downloads;
    return shell->documentsFolder();
}

QString DownloadsService::locationLabel(const std::optional<QString> &chosen) const {
    const QString folder = desktopDir(chosen);
    const bool wanted = chosen && !chosen->isEmpty();
    if (wanted && folder == *chosen)
        return folder;
    QString label = QStringLiteral("System Downloads (") + folder + QLatin1Char(')');
    if (wanted)
        label += QStringLiteral(", as ") + *chosen + QStringLiteral(" is not there");
    return label;
}

namespace {

bool posesAsSomethingElse(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || (u >= 0x202a && u <= 0x202e) ||
           (u >= 0x2066 && u <= 0x2069);
}

// The separators and the colon are not in this set because safeFileName has already cut the name
// behind the last of them.
bool windowsForbids(QChar c) {
    return QStringView(u"<>\"|?*").contains(c);
}

// CON, PRN, AUX, NUL, COM0–COM9 and LPT0–LPT9 (the superscript digits too) name devices on Windows,
// whatever follows the first dot and however they are cased; spaces before the dot are ignored.
bool windowsDeviceName(const QString &name) {
    QStringView base = QStringView(name).left(
        name.indexOf(QLatin1Char('.')) < 0 ? name.size() : name.indexOf(QLatin1Char('.')));
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    for (const char *device : {"CON", "PRN", "AUX", "NUL"})
        if (base.compare(QLatin1String(device), Qt::CaseInsensitive) == 0)
            return true;
    // Only four characters can match from here: "COM1.txt" leaves "COM1" and is a device, while
    // "COM10" has five and is an ordinary name.
    if (base.size() != 4)
        return false;
    const QStringView stem = base.left(3);
    if (stem.compare(QLatin1String("COM"), Qt::CaseInsensitive) != 0 &&
        stem.compare(QLatin1String("LPT"), Qt::CaseInsensitive) != 0)
        return false;
    const QChar digit = base.at(3);
    return (digit >= QLatin1Char('0') && digit <= QLatin1Char('9')) || digit == QChar(0x00b9) ||
           digit == QChar(0x00b2) || digit == QChar(0x00b3);
}

} // namespace

QString DownloadsService::safeFileName(const QString &remoteName, NameRules rules) {
    // -1 stands for no separator, so mid(0) then keeps the whole name. Backslash and colon cut on
    // every system: for "a/b\c.txt" the cuts are 1 and 3, and "c.txt" remains.
    qsizetype cut = -1;
    for (QChar sep : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':')})
        cut = std::max(cut, remoteName.lastIndexOf(sep));
    QString name = remoteName.mid(cut + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw AppError(QStringLiteral("Unusable file name: ") + remoteName);
    // Replaced, not dropped, so that two names differing only there stay apart.
    const QChar replacement = QLatin1Char('_');
    for (QChar &c : name)
        if (posesAsSomethingElse(c) || (rules == NameRules::windows && windowsForbids(c)))
            c = replacement;
    if (rules == NameRules::windows) {
        // Changing the last character is enough, as the name then ends in "_": "a.." becomes
        // "a._". This comes before the device check, which sees "CON." as "CON_" and leaves it
        // alone.
        if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
            name.back() = replacement;
        if (windowsDeviceName(name))
            name.prepend(replacement);
    }
    return name;
}

qint64 DownloadsService::reserveFor(qint64 volumeBytes) {
    return std::min(qint64(1) << 30, volumeBytes / 20);
}

void DownloadsService::ensureRoom(const QString &folder, qint64 bytes, std::optional<qint64> keptFree) {
    const auto volume = FileSystem::volumeSpace(folder);
    // A folder whose volume can't be told (gone, or not a local file system) is left to the write to
    // report.
    if (!volume)
        return;
    const qint64 reserve = keptFree.value_or(reserveFor(volume->total));
    const qint64 free = volume->available;
    // The arithmetic is signed: a file larger than the free space gives a negative rest, which is
    // below a reserve of zero or more. With 3 GiB free and 1 GiB reserved, 2 GiB pass and one byte
    // more throws.
    if (free - bytes >= reserve)
        return;
    throw AppError(QStringLiteral("Not enough free space in %1: %2 to save and %3 to keep free, but %4 free.")
                       .arg(QDir::toNativeSeparators(folder), humanSize(bytes), humanSize(reserve),
                            humanSize(std::max<qint64>(free, 0))));
}

namespace {

bool taken(const QString &path) {
    // exists() follows links and is false for a dangling one, so the link itself is asked for too.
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
    // A dot in first place starts no extension: ".profile" becomes ".profile (1)", while
    // "a.tar.gz" becomes "a.tar (1).gz".
    const bool hasExtension = dot > 0;
    const QString base = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot) : QString();
    // There is no upper bound: the loop ends when `accept` takes a name or throws, so a callback
    // must throw for failures that another number can't cure.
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
        // An existing name explains the failure, and the next number is tried. A missing folder or
        // a lack of rights would fail for every number, so that throws.
        if (taken(candidate))
            return false;
        throw FileSystemError(
            QStringLiteral("Cannot create %1: %2").arg(candidate, placeholder.errorString()));
    });
}

QString DownloadsService::claimPartPath(const QString &folder, const QString &fileName) {
    return firstFreeName(folder, fileName, [](const QString &candidate) {
        // The final name is only looked at; the claim is the part file. If "a.txt.part" exists,
        // "a.txt" is passed over and "a (1).txt" is offered with its own part.
        if (taken(candidate))
            return false;
        const QString partPath = candidate + QStringLiteral(".part");
        QFile part(partPath);
        if (part.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return true;
        if (taken(partPath))
            return false;
        throw FileSystemError(QStringLiteral("Cannot create %1: %2").arg(partPath, part.errorString()));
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
