/*
 * Lists a folder from disk as rows and keeps the browsing state around that list. open() is the
 * one place that replaces the listing; start(), startIn(), activate(), goUp() and goTo() all end
 * in it. When open() fails it has changed nothing, so its callers can try another folder or report
 * the error. Selection is a row number into the current listing, and target() falls back to the
 * open folder when no row is selected. Folders stand before files in the listing, which
 * moveSelection() relies on.
 */
#include "folder_picker_model.h"

#include "index/file_index.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>

namespace {

// Names in the order people expect: case ignored and runs of digits compared as numbers, so "IMG_9"
// comes before "IMG_10" whatever the locale.
int naturalCompare(const QString &a, const QString &b) {
    // Walks both names at once, a run of digits or a single character at a time, and returns at
    // the first difference. The two positions are separate because equal numbers can differ in
    // length, as in "007" and "7".
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < a.size() && a.at(ei).isDigit())
                ++ei;
            while (ej < b.size() && b.at(ej).isDigit())
                ++ej;
            QStringView na = QStringView(a).mid(i, ei - i);
            QStringView nb = QStringView(b).mid(j, ej - j);
            // Leading zeros are dropped but one digit is kept, so "000" becomes "0" and not an
            // empty run.
            while (na.size() > 1 && na.front() == u'0')
                na = na.mid(1);
            while (nb.size() > 1 && nb.front() == u'0')
                nb = nb.mid(1);
            // Without leading zeros the longer run is the larger number: "9" sorts before "10" on
            // length alone. No conversion to an integer takes place, so a very long run cannot
            // overflow.
            if (na.size() != nb.size())
                return na.size() < nb.size() ? -1 : 1;
            if (const int c = na.compare(nb); c != 0)
                return c;
            i = ei;
            j = ej;
            continue;
        }
        const char32_t ca = a.at(i).toCaseFolded().unicode();
        const char32_t cb = b.at(j).toCaseFolded().unicode();
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One name is the beginning of the other, and the shorter goes first.
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    // Names that differ only in case or leading zeros reach this line. The plain comparison gives
    // them a fixed order instead of calling them equal.
    return a.compare(b);
}

} // namespace

FolderPickerModel::FolderPickerModel(QObject *parent) : QAbstractListModel(parent) {}

// The folder is empty until the first successful open(), and there is nowhere to go from there or
// from a root.
bool FolderPickerModel::canGoUp() const {
    return !openFolder.isEmpty() && !QDir(openFolder).isRoot();
}

QString FolderPickerModel::moreText() const {
    return hiddenFiles > 0 ? QStringLiteral("…and %1 more files").arg(hiddenFiles) : QString();
}

QString FolderPickerModel::emptyText() const {
    return entries.isEmpty() && !openFolder.isEmpty() ? QStringLiteral("This folder is empty.") : QString();
}

// select() accepts folder rows only, so this is never the path of a file. It is empty only while
// no folder has been opened.
QString FolderPickerModel::target() const {
    if (selected >= 0 && selected < entries.size())
        return entries.at(selected).path;
    return openFolder;
}

QString FolderPickerModel::targetName() const {
    const QString path = target();
    const QString name = QFileInfo(path).fileName();
    // A root has no last component, so its whole path serves as the name.
    return name.isEmpty() ? QDir::toNativeSeparators(path) : name;
}

int FolderPickerModel::rowCount(const QModelIndex &parent) const {
    // The list is flat: rows exist under the invalid root index only.
    return parent.isValid() ? 0 : int(entries.size());
}

QVariant FolderPickerModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= entries.size())
        return {};
    const Entry &e = entries.at(index.row());
    switch (role) {
    case NameRole:
        return e.name;
    case PathRole:
        return e.path;
    case IsFolderRole:
        return e.isFolder;
    default:
        return {};
    }
}

QHash<int, QByteArray> FolderPickerModel::roleNames() const {
    return {{NameRole, "name"}, {PathRole, "path"}, {IsFolderRole, "isFolder"}};
}

void FolderPickerModel::start(const QString &lastShared) {
    clearPathError();
    if (!lastShared.isEmpty()) {
        // Cleaning removes a trailing slash, without which absolutePath() would name the folder
        // itself and not its parent. "/data/photos/trip/" opens "/data/photos". The shared folder
        // need not exist any more, only its parent.
        const QFileInfo last(QDir::cleanPath(lastShared));
        if (open(last.absolutePath()))
            return;
    }
    // Not the home folder ready to be shared whole: the system's pictures or documents folder, selected
    // among its neighbours.
    const QString home = QDir::cleanPath(QDir::homePath());
    for (const QString &candidate : named) {
        const QString folder = QDir::cleanPath(candidate);
        // The system can report the home folder itself when no separate one is set up, and that is
        // passed over.
        if (candidate.isEmpty() || folder == home || !QFileInfo(folder).isDir())
            continue;
        if (!open(QFileInfo(folder).absolutePath()))
            continue;
        for (int i = 0; i < entries.size(); ++i)
            if (entries.at(i).path == folder)
                select(i);
        // If the folder got no row, for instance because its name starts with a dot, the next
        // candidate is tried and replaces the parent just opened.
        if (selected >= 0)
            return;
    }
    if (!open(QDir::homePath()))
        open(QDir::rootPath());
}

QStringList FolderPickerModel::systemNamedFolders() {
    return {QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)};
}

// Reads the folder from disk on each call. A home folder gets its own wording even with no hidden
// folders inside; another folder gets a question only if it has some, and otherwise the result is
// empty.
QString FolderPickerModel::shareQuestionFor(const QString &folder) {
    if (folder.isEmpty())
        return {};
    const QString clean = QDir::cleanPath(folder);
    const QFileInfo info(clean);
    QString name = info.fileName();
    if (name.isEmpty())
        name = QDir::toNativeSeparators(clean);
    QStringList hidden = QDir(clean).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    // QDir::Hidden adds hidden folders to the ordinary ones, so those without a leading dot are
    // taken out again.
    hidden.removeIf([](const QString &entry) { return !entry.startsWith(QLatin1Char('.')); });
    std::sort(hidden.begin(), hidden.end());
    // At most three names are shown: .cache, .config, .local and .ssh become ".cache, .config,
    // .local, …".
    const QString some =
        hidden.mid(0, 3).join(QStringLiteral(", ")) + (hidden.size() > 3 ? QStringLiteral(", …") : QString());
    // The person's own home, another user's, the administrator's, or the whole disk.
    const bool home = clean == QDir::cleanPath(QDir::homePath()) ||
                      info.absolutePath() == QLatin1String("/home") || clean == QLatin1String("/root") ||
                      QDir(clean).isRoot();
    if (home)
        return QStringLiteral(
                   "%1 is a home folder. Sharing it offers everything in it to your paired devices")
                   .arg(name) +
               (hidden.isEmpty() ? QStringLiteral(".")
                                 : QStringLiteral(", its hidden folders (%1) included: programs keep "
                                                  "settings and keys there.")
                                       .arg(some));
    if (!hidden.isEmpty())
        return QStringLiteral("%1 holds hidden folders (%2), where programs keep settings and keys. Sharing "
                              "it offers what they hold too.")
            .arg(name, some);
    return {};
}

void FolderPickerModel::startIn(const QString &folder) {
    clearPathError();
    if (folder.isEmpty() || !open(QDir::cleanPath(folder)))
        start();
}

bool FolderPickerModel::open(const QString &path) {
    const QFileInfo info(path);
    // All checks come before the first change to the model. `path` may refer into `entries`, as it
    // does from activate(), so it must not be read once the listing is replaced below.
    if (path.isEmpty() || !info.isDir() || !info.isReadable())
        return false;
    const QString clean = QDir::cleanPath(info.absoluteFilePath());
    QDir dir(clean);
    // Hidden entries are asked for and then judged by the index's own rule, so the picker shows what the
    // index would share.
    const QFileInfoList listed =
        dir.entryInfoList(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    QList<Entry> folders;
    QList<Entry> files;
    for (const QFileInfo &item : listed) {
        const QString name = item.fileName();
        if (item.isDir()) {
            if (!name.startsWith(QLatin1Char('.')))
                folders.append({name, QDir::cleanPath(item.absoluteFilePath()), true});
        } else if (!FileIndex::leavesOut(name)) {
            files.append({name, QDir::cleanPath(item.absoluteFilePath()), false});
        }
    }
    const auto byName = [](const Entry &a, const Entry &b) { return naturalCompare(a.name, b.name) < 0; };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    // With 620 files, 500 get rows and hiddenFiles becomes 120, which moreText() reports.
    const int shownFiles = std::min<int>(int(files.size()), fileRowLimit);

    // Everything the rows depend on changes between the begin and end calls, so views never see a
    // half-replaced list.
    beginResetModel();
    openFolder = clean;
    entries = std::move(folders);
    entries.append(files.mid(0, shownFiles));
    hiddenFiles = int(files.size()) - shownFiles;
    // The old row number means nothing in the new listing.
    selected = -1;
    endResetModel();
    clearPathError();
    emit folderChanged();
    // Sent even if nothing was selected before: with no selection the target is the open folder,
    // and that has just changed.
    emit selectionChanged();
    return true;
}

void FolderPickerModel::activate(int row) {
    // A failed open() leaves `entries` alone, so the row still names the folder that was refused.
    if (row >= 0 && row < entries.size() && entries.at(row).isFolder && !open(entries.at(row).path))
        setError(QStringLiteral("%1 can't be opened.").arg(entries.at(row).name));
}

void FolderPickerModel::select(int row) {
    const int next = row >= 0 && row < entries.size() && entries.at(row).isFolder ? row : -1;
    if (next == selected)
        return;
    selected = next;
    emit selectionChanged();
}

void FolderPickerModel::moveSelection(int step) {
    const int folders =
        int(std::count_if(entries.begin(), entries.end(), [](const Entry &e) { return e.isFolder; }));
    if (folders == 0)
        return;
    // With no selection, a step down starts at the first folder and a step up at the last.
    // Otherwise the ends hold: with three folders, a step of 1 from row 2 stays on row 2.
    if (selected < 0)
        select(step > 0 ? 0 : folders - 1);
    else
        select(std::clamp(selected + step, 0, folders - 1));
}

void FolderPickerModel::goUp() {
    if (!canGoUp())
        return;
    // Copied because open() overwrites openFolder, and the loop below needs the old path. A dot
    // folder reached by typing has no row in its parent, so nothing is selected then.
    const QString from = openFolder;
    QDir up(openFolder);
    if (!up.cdUp() || !open(up.absolutePath()))
        return;
    // Going up leaves the folder just left selected, as file managers do.
    for (int i = 0; i < entries.size(); ++i)
        if (entries.at(i).path == from)
            select(i);
}

// Works on its arguments and the disk only, without touching the model. Exactly one of the two
// result fields is filled.
FolderPickerModel::Resolved FolderPickerModel::resolve(const QString &typed, const QString &base) {
    QString text = typed.trimmed();
    if (text.isEmpty())
        return {{}, QStringLiteral("Type the path of a folder.")};
    if (text == QLatin1String("~"))
        text = QDir::homePath();
    else if (text.startsWith(QLatin1String("~/")))
        text = QDir::homePath() + text.mid(1);
    // Also folds "..": "../music" seen from "/data/photos" gives "/data/music".
    const QString path = QDir::cleanPath(QDir::isRelativePath(text) ? QDir(base).filePath(text) : text);
    const QFileInfo info(path);
    const QString shown = QDir::toNativeSeparators(path);
    if (!info.exists())
        return {{}, QStringLiteral("There is no folder at %1.").arg(shown)};
    if (!info.isDir())
        return {{}, QStringLiteral("%1 is a file, not a folder.").arg(shown)};
    if (!info.isReadable())
        return {{}, QStringLiteral("%1 can't be opened.").arg(shown)};
    return {path, {}};
}

bool FolderPickerModel::goTo(const QString &typed) {
    const Resolved resolved = resolve(typed, openFolder.isEmpty() ? QDir::homePath() : openFolder);
    if (!resolved.error.isEmpty()) {
        setError(resolved.error);
        return false;
    }
    // The folder can disappear or become unreadable after resolve() looked at it, so open() may
    // still refuse.
    if (!open(resolved.path)) {
        setError(QStringLiteral("%1 can't be opened.").arg(QDir::toNativeSeparators(resolved.path)));
        return false;
    }
    return true;
}

void FolderPickerModel::clearPathError() {
    setError({});
}

void FolderPickerModel::setError(const QString &text) {
    if (error == text)
        return;
    error = text;
    emit pathErrorChanged();
}
