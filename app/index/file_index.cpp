#include "file_index.h"

#include "platform/file_system.h"
#include "utils/alive.h"
#include "utils/logging.h"

#include <QDebug>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <qcoro/qcorotimer.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Entries handled between two returns to the event loop while scanning, so that a large folder never
// freezes the window.
constexpr int scanBatch = 500;
// Entries released per turn of the event loop after the map was emptied.
constexpr int releaseBatch = 5000;
// Watch events are applied for at most this long per turn of the event loop; the rest wait for the next.
constexpr qint64 applySliceMs = 10;
// While events keep coming faster than they drain, listeners still hear of them this often.
constexpr qint64 notifyAtLeastEveryMs = 1000;

// Hidden names (".DS_Store" among them) and the clutter other systems leave behind.
bool isLeftOutByName(const QString &name) {
    return name.startsWith(QLatin1Char('.')) || name == QLatin1String("Thumbs.db") ||
           name == QLatin1String("desktop.ini");
}

// `path` relative to `folderPath` with "/" between its parts, or nothing when it lies elsewhere.
std::optional<QString> relativePath(const QString &folderPath, const QString &path) {
    const QChar sep = FileSystem::separator();
    if (!path.startsWith(folderPath))
        return std::nullopt;
    qsizetype start = folderPath.size();
    if (!folderPath.endsWith(sep)) {
        if (path.size() <= start || path.at(start) != sep)
            return std::nullopt;
        ++start;
    }
    QString rel = path.mid(start);
    if (rel.isEmpty())
        return std::nullopt;
    if (sep != QLatin1Char('/'))
        rel.replace(sep, QLatin1Char('/'));
    return rel;
}

QString baseName(const QString &path) {
    return path.mid(path.lastIndexOf(FileSystem::separator()) + 1);
}

void logScanError(const QString &folderPath, const QString &error) {
    qCDebug(lcIndex).noquote() << QStringLiteral("Scan error for ") + folderPath + QStringLiteral(": ") +
                                      error;
}

// The order of files(): both paths lower-cased, then compared by UTF-16 code units. ASCII is compared
// in place; only a path beyond it is lower-cased as a whole.
bool caselessLess(const QString &a, const QString &b) {
    const qsizetype n = std::min(a.size(), b.size());
    const QChar *pa = a.constData();
    const QChar *pb = b.constData();
    for (qsizetype i = 0; i < n; ++i) {
        char16_t ua = pa[i].unicode();
        char16_t ub = pb[i].unicode();
        if (ua >= 0x80 || ub >= 0x80)
            return a.toLower() < b.toLower();
        if (ua >= u'A' && ua <= u'Z')
            ua += 32;
        if (ub >= u'A' && ub <= u'Z')
            ub += 32;
        if (ua != ub)
            return ua < ub;
    }
    return a.size() < b.size();
}

} // namespace

bool FileIndex::leavesOut(const QString &name) {
    return isLeftOutByName(name);
}

FileIndex::FileIndex(QObject *parent) : FileIndex(DirectoryWatcherFactory(createDirectoryWatcher), parent) {}

FileIndex::FileIndex(DirectoryWatcherFactory factory, QObject *parent)
    : QObject(parent), watcherFactory(std::move(factory)) {
    releaseTimer.setInterval(0);
    connect(&releaseTimer, &QTimer::timeout, this, &FileIndex::releaseSome);
    batchTimer.setSingleShot(true);
    connect(&batchTimer, &QTimer::timeout, this, &FileIndex::applyPendingEvents);
}

FileIndex::~FileIndex() {
    for (auto &[path, watcher] : watches) {
        watcher->stop();
        delete watcher;
    }
}

QList<MonitoredFolder> FileIndex::dedupe(const QList<MonitoredFolder> &folders) {
    QList<MonitoredFolder> kept;
    for (const MonitoredFolder &folder : folders) {
        const bool seen = std::any_of(kept.cbegin(), kept.cend(),
                                      [&](const MonitoredFolder &k) { return k.path == folder.path; });
        if (!seen)
            kept.append(withUniqueLabel(folder, kept));
    }
    return kept;
}

MonitoredFolder FileIndex::withUniqueLabel(MonitoredFolder folder, const QList<MonitoredFolder> &others) {
    const auto taken = [&](const QString &label) {
        return std::any_of(others.cbegin(), others.cend(),
                           [&](const MonitoredFolder &other) { return other.label == label; });
    };
    if (folder.label.isEmpty()) {
        folder.label = baseName(folder.path);
        if (folder.label.isEmpty())
            folder.label = folder.path;
    }
    if (!taken(folder.label))
        return folder;
    for (int n = 2;; ++n) {
        const QString label = folder.label + QStringLiteral(" (%1)").arg(n);
        if (!taken(label)) {
            folder.label = label;
            return folder;
        }
    }
}

QCoro::Task<void> FileIndex::setFolders(QList<MonitoredFolder> folders) {
    const Alive self(this);
    for (auto &[path, watcher] : watches)
        cancelWatch(watcher);
    watches.clear();
    folderList = dedupe(folders);
    retireAllFiles();
    const QList<MonitoredFolder> toScan = folderList;
    for (const MonitoredFolder &folder : toScan) {
        co_await scanUnlessChanged(folder);
        if (!self)
            co_return;
        if (listedFolder(folder.path))
            watchFolder(folder);
    }
    emit changed();
}

QCoro::Task<void> FileIndex::addFolder(MonitoredFolder folder) {
    const Alive self(this);
    for (const MonitoredFolder &existing : std::as_const(folderList))
        if (existing.path == folder.path)
            co_return;
    folder = withUniqueLabel(std::move(folder), folderList);
    folderList.append(folder);
    co_await scanUnlessChanged(folder);
    if (!self)
        co_return;
    if (listedFolder(folder.path))
        watchFolder(folder);
    emit changed();
}

QCoro::Task<void> FileIndex::removeFolder(QString path) {
    MonitoredFolder taken;
    for (const MonitoredFolder &folder : std::as_const(folderList)) {
        if (folder.path == path) {
            taken = folder;
            break;
        }
    }
    folderList.removeIf([&](const MonitoredFolder &folder) { return folder.path == path; });
    if (const auto it = watches.find(path); it != watches.end()) {
        DirectoryWatcher *watcher = it->second;
        watches.erase(it);
        cancelWatch(watcher);
    }
    removeFilesOf(taken);
    // A folder nested in the one removed, or holding it, shares some of the files just taken out: they
    // come back under its label.
    const Alive self(this);
    const QList<MonitoredFolder> overlapping = overlappingFolders(taken.path);
    for (const MonitoredFolder &folder : overlapping) {
        co_await scanFolder(folder);
        if (!self)
            co_return;
    }
    emit changed();
}

QList<MonitoredFolder> FileIndex::overlappingFolders(const QString &path) const {
    QList<MonitoredFolder> found;
    if (path.isEmpty())
        return found;
    const auto within = [](const QString &inner, const QString &outer) {
        const QString prefix =
            outer.endsWith(FileSystem::separator()) ? outer : outer + FileSystem::separator();
        return inner.startsWith(prefix);
    };
    for (const MonitoredFolder &folder : folderList)
        if (within(folder.path, path) || within(path, folder.path))
            found.append(folder);
    return found;
}

QCoro::Task<void> FileIndex::setExclusions(QString path, QStringList excludedSubdirs) {
    const Alive self(this);
    const auto it = std::find_if(folderList.begin(), folderList.end(),
                                 [&](const MonitoredFolder &folder) { return folder.path == path; });
    if (it == folderList.end())
        co_return;
    removeFilesOf(*it);
    *it = it->copyWith(excludedSubdirs);
    const MonitoredFolder updated = *it;
    co_await scanUnlessChanged(updated);
    if (!self)
        co_return;
    emit changed();
}

QCoro::Task<void> FileIndex::refresh() {
    if (refreshing) {
        // The rescan under way may have read folders under rules changed since (the age limit): it reads
        // everything once more when it is through.
        refreshAgain = true;
        co_return;
    }
    const Alive self(this);
    refreshing = true;
    try {
        do {
            refreshAgain = false;
            retireAllFiles();
            const QList<MonitoredFolder> toScan = folderList;
            for (const MonitoredFolder &folder : toScan) {
                co_await scanUnlessChanged(folder);
                if (!self)
                    co_return;
            }
        } while (refreshAgain);
    } catch (...) {
        if (self)
            refreshing = false;
        throw;
    }
    emit changed();
    if (self)
        refreshing = false;
}

QList<MonitoredFolder> FileIndex::folders() const {
    return folderList;
}

namespace {

// Appends `path` lower-cased, in bytes whose plain byte order is the order of its UTF-16 code units:
// a unit below 0x80 as itself, any other as three bytes starting at 0x80. Display paths are mostly
// ASCII, so keys stay small and compare with memcmp.
void appendSortKey(std::string &keys, const QString &path) {
    bool ascii = true;
    for (QChar c : path) {
        const char16_t u = c.unicode();
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        keys.push_back(char(u >= u'A' && u <= u'Z' ? u + 32 : u));
    }
    if (ascii)
        return;
    keys.resize(keys.size() -
                size_t(std::find_if(path.begin(), path.end(), [](QChar c) { return c.unicode() >= 0x80; }) -
                       path.begin()));
    // Full lower-casing may change the length (U+0130 becomes two code units).
    for (QChar c : path.toLower()) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            keys.push_back(char(u));
        } else {
            keys.push_back(char(0x80 + (u >> 14)));
            keys.push_back(char((u >> 7) & 0x7f));
            keys.push_back(char(u & 0x7f));
        }
    }
}

} // namespace

QList<SharedFile> FileIndex::files() const {
    // Until the next change every caller gets the same sorted list, shared rather than copied.
    return sorted();
}

FileIndex::FolderFiles FileIndex::filesOf(const QString &label, int limit) const {
    FolderFiles result;
    const QString prefix = label + QLatin1Char('/');
    if (sortedValid && touchedIds.isEmpty()) {
        // The folder's files lie together in the sorted list, among those of labels differing only in
        // case.
        auto it = std::lower_bound(
            sortedFiles.cbegin(), sortedFiles.cend(), prefix,
            [](const SharedFile &file, const QString &p) { return caselessLess(file.path, p); });
        const QString lowered = prefix.toLower();
        for (; it != sortedFiles.cend(); ++it) {
            if (it->path.startsWith(prefix)) {
                if (result.count < limit)
                    result.first.append(*it);
                ++result.count;
            } else if (!it->path.left(lowered.size() + 1).toLower().startsWith(lowered)) {
                break;
            }
        }
        return result;
    }
    // Otherwise the list isn't sorted just for this: while files keep changing that would copy every
    // entry after every batch. One pass picks the first `limit` out of the folder's files.
    std::vector<const SharedFile *> matches;
    for (const SharedFile &file : filesById)
        if (file.path.startsWith(prefix))
            matches.push_back(&file);
    result.count = int(matches.size());
    const auto shown = std::min<qsizetype>(std::max(limit, 0), qsizetype(matches.size()));
    std::partial_sort(
        matches.begin(), matches.begin() + shown, matches.end(),
        [](const SharedFile *a, const SharedFile *b) { return caselessLess(a->path, b->path); });
    result.first.reserve(shown);
    for (qsizetype i = 0; i < shown; ++i)
        result.first.append(*matches[size_t(i)]);
    return result;
}

bool FileIndex::hasPendingChanges() const {
    return !pendingEvents.empty() || !lostFolders.isEmpty() || rescanning || notifyPending;
}

const QList<SharedFile> &FileIndex::sorted() const {
    if (sortedValid) {
        if (touchedIds.isEmpty())
            return sortedFiles;
        // A few entries changed: they are sorted alone and merged into the list, which is walked once.
        std::vector<const SharedFile *> fresh;
        fresh.reserve(size_t(touchedIds.size()));
        for (const QString &id : std::as_const(touchedIds))
            if (const auto it = filesById.constFind(id); it != filesById.cend())
                fresh.push_back(&*it);
        std::sort(fresh.begin(), fresh.end(),
                  [](const SharedFile *a, const SharedFile *b) { return caselessLess(a->path, b->path); });
        QList<SharedFile> merged;
        merged.reserve(filesById.size());
        auto next = fresh.cbegin();
        for (const SharedFile &kept : std::as_const(sortedFiles)) {
            if (touchedIds.contains(kept.id))
                continue;
            while (next != fresh.cend() && caselessLess((*next)->path, kept.path))
                merged.append(**next++);
            merged.append(kept);
        }
        while (next != fresh.cend())
            merged.append(**next++);
        sortedFiles = std::move(merged);
        touchedIds.clear();
        return sortedFiles;
    }
    // Entries lie scattered in memory and fresh memory is costly, so each entry is visited once:
    // copied out in map order while its sort key goes into one buffer. Sorting touches only that
    // buffer, and the copies are then put in order where they lie.
    const qsizetype count = filesById.size();
    qsizetype keyLength = 0;
    for (const SharedFile &file : filesById)
        keyLength += file.path.size(); // the size lives in the entry itself: no path is read here
    std::string keys;
    keys.reserve(size_t(keyLength));
    struct Keyed {
        size_t offset;
        quint32 length;
        quint32 index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(count));
    QList<SharedFile> result;
    result.reserve(count);
    for (const SharedFile &file : filesById) {
        const size_t offset = keys.size();
        appendSortKey(keys, file.path);
        keyed.push_back({offset, quint32(keys.size() - offset), quint32(result.size())});
        result.append(file);
    }
    const char *base = keys.data();
    std::sort(keyed.begin(), keyed.end(), [base](const Keyed &a, const Keyed &b) {
        const int c = std::memcmp(base + a.offset, base + b.offset, std::min(a.length, b.length));
        return c < 0 || (c == 0 && a.length < b.length);
    });
    // Position i takes the entry that was at keyed[i].index: follow each cycle of that permutation.
    SharedFile *entries = result.data();
    for (quint32 i = 0; i < quint32(count); ++i) {
        if (keyed[i].index == i)
            continue;
        SharedFile held = std::move(entries[i]);
        quint32 j = i;
        for (;;) {
            const quint32 from = keyed[j].index;
            keyed[j].index = j;
            if (from == i) {
                entries[j] = std::move(held);
                break;
            }
            entries[j] = std::move(entries[from]);
            j = from;
        }
    }
    sortedFiles = std::move(result);
    sortedValid = true;
    touchedIds.clear();
    return sortedFiles;
}

void FileIndex::touch(const QString &id) {
    if (!sortedValid)
        return;
    touchedIds.insert(id);
    // Past a quarter of all entries a fresh sort is no dearer than the merge.
    if (touchedIds.size() > 1024 && touchedIds.size() > filesById.size() / 4)
        forgetSortedFiles();
}

void FileIndex::forgetSortedFiles() {
    touchedIds.clear();
    if (sortedValid) {
        sortedValid = false;
        sortedFiles = {};
    }
}

int FileIndex::fileCount() const {
    return int(filesById.size());
}

std::optional<SharedFile> FileIndex::fileById(const QString &id) const {
    const auto it = filesById.constFind(id);
    if (it == filesById.cend())
        return std::nullopt;
    return *it;
}

void FileIndex::removeFile(const QString &id) {
    if (filesById.remove(id)) {
        touch(id);
        emit changed();
    }
}

QCoro::Task<QStringList> FileIndex::listSubdirs(QString path) {
    QStringList result;
    if (!FileSystem::isDirectory(path))
        co_return result;
    struct Pending {
        QString path;
        QString rel;
    };
    std::vector<Pending> stack{{path, QString()}};
    bool atRoot = true;
    int sinceYield = 0;
    while (!stack.empty()) {
        const Pending dir = std::move(stack.back());
        stack.pop_back();
        DirectoryReader reader(dir.path, atRoot);
        atRoot = false;
        while (const auto entry = reader.nextDirectory()) {
            QString rel = dir.rel.isEmpty() ? entry->name : dir.rel + QLatin1Char('/') + entry->name;
            // Hidden directories are not offered themselves, but what lies below them is.
            if (!entry->name.startsWith(QLatin1Char('.')))
                result.append(rel);
            stack.push_back({FileSystem::joinPath(dir.path, entry->name), std::move(rel)});
            if (++sinceYield >= scanBatch) {
                sinceYield = 0;
                co_await QCoro::sleepFor(0ms);
            }
        }
        if (!reader.errorString().isEmpty())
            break;
    }
    std::sort(result.begin(), result.end());
    co_return result;
}

void FileIndex::dispose() {
    disposed = true;
    batchTimer.stop();
    pendingEvents.clear();
    lostFolders.clear();
    notifyPending = false;
    for (auto &[path, watcher] : watches)
        cancelWatch(watcher);
    watches.clear();
    disconnect(this, &FileIndex::changed, nullptr, nullptr);
}

QCoro::Task<void> FileIndex::scanFolder(MonitoredFolder folder, FileMap *into) {
    const Alive self(this);
    if (!FileSystem::isDirectory(folder.path))
        co_return;
    qCDebug(lcIndex).noquote() << "Scanning" << folder.path;
    // Only paths wait here; one directory is open at a time.
    struct Pending {
        QString path;
        QString rel;
    };
    std::vector<Pending> stack{{folder.path, QString()}};
    bool atRoot = true;
    int sinceYield = 0;
    while (!stack.empty()) {
        const Pending dir = std::move(stack.back());
        stack.pop_back();
        DirectoryReader reader(dir.path, atRoot);
        atRoot = false;
        while (const auto entry = reader.next()) {
            QString rel = dir.rel.isEmpty() ? entry->name : dir.rel + QLatin1Char('/') + entry->name;
            if (entry->kind == DirectoryReader::Kind::directory) {
                // Everything below an excluded directory is excluded, so it isn't even read.
                if (!folder.isExcluded(rel))
                    stack.push_back({FileSystem::joinPath(dir.path, entry->name), std::move(rel)});
            } else if (entry->kind == DirectoryReader::Kind::file) {
                indexFile(
                    folder, FileFacts{FileSystem::joinPath(dir.path, entry->name), rel, entry->name},
                    [&] { return reader.metadata(); }, into);
            }
            if (++sinceYield >= scanBatch) {
                sinceYield = 0;
                co_await QCoro::sleepFor(0ms);
                if (!self)
                    co_return;
            }
        }
        if (!reader.errorString().isEmpty()) {
            logScanError(folder.path, reader.errorString());
            co_return;
        }
    }
}

QCoro::Task<void> FileIndex::scanUnlessChanged(MonitoredFolder folder) {
    const Alive self(this);
    FileMap found;
    co_await scanFolder(folder, &found);
    if (!self)
        co_return;
    // A folder removed or given other exclusions while it was read was dealt with by that change; what
    // was read of it here is out of date.
    const MonitoredFolder *listed = listedFolder(folder.path);
    if (!listed || !(*listed == folder))
        co_return;
    for (auto it = found.begin(); it != found.end(); ++it) {
        filesById.insert(it.key(), std::move(it.value()));
        touch(it.key());
    }
}

template <typename ReadMetadata>
void FileIndex::indexFile(const MonitoredFolder &folder, const FileFacts &file, ReadMetadata &&readMetadata,
                          FileMap *into) {
    if (isLeftOutByName(file.name))
        return;
    if (folder.isExcluded(file.relativePath))
        return;
    const std::optional<FileMetadata> metadata = readMetadata();
    if (!metadata)
        return;
    const Instant modified = Instant::fromMicros(metadata->modifiedMicros);
    if (const auto cutoff = ageCutoff(); cutoff && modified < *cutoff)
        return;
    SharedFile shared;
    shared.id = SharedFile::idForPath(file.absolutePath);
    shared.absolutePath = file.absolutePath;
    shared.path = folder.label + QLatin1Char('/') + file.relativePath;
    shared.name = file.name;
    shared.size = metadata->size;
    shared.modified = modified;
    const QString id = shared.id;
    if (into) {
        into->insert(id, std::move(shared));
        return;
    }
    filesById.insert(id, std::move(shared));
    touch(id);
}

std::optional<Instant> FileIndex::ageCutoff() const {
    if (maxAgeDays < 1)
        return std::nullopt;
    constexpr qint64 microsPerDay = 24LL * 3600 * 1000000;
    return Instant::fromMicros(Instant::now().micros - qint64(maxAgeDays) * microsPerDay);
}

void FileIndex::retireAllFiles() {
    // Freeing a hundred thousand entries at once would stall the event loop, so the old map is set
    // aside and released a batch at a time.
    if (filesById.isEmpty())
        return;
    retired.push_back(std::move(filesById));
    filesById = {};
    forgetSortedFiles();
    releaseTimer.start();
}

void FileIndex::releaseSome() {
    int budget = releaseBatch;
    while (budget > 0 && !retired.empty()) {
        QHash<QString, SharedFile> &oldest = retired.front();
        for (auto it = oldest.begin(); budget > 0 && it != oldest.end(); --budget)
            it = oldest.erase(it);
        if (oldest.isEmpty())
            retired.pop_front();
    }
    if (retired.empty())
        releaseTimer.stop();
}

void FileIndex::removeFilesOf(const MonitoredFolder &folder) {
    if (folder.path.isEmpty())
        return;
    // The folder's own entries: found below its path and shown under its label. An entry of a folder
    // nested in it, shown under that folder's label, stays.
    const QString labelPrefix = folder.label + QLatin1Char('/');
    const QString pathPrefix =
        folder.path.endsWith(FileSystem::separator()) ? folder.path : folder.path + FileSystem::separator();
    filesById.removeIf([&](const auto &entry) {
        const SharedFile &file = entry.value();
        if (!file.path.startsWith(labelPrefix) || !file.absolutePath.startsWith(pathPrefix))
            return false;
        touch(entry.key());
        return true;
    });
}

void FileIndex::watchFolder(const MonitoredFolder &folder) {
    if (disposed || !FileSystem::isDirectory(folder.path))
        return;
    std::unique_ptr<DirectoryWatcher> created = watcherFactory ? watcherFactory() : nullptr;
    if (!created)
        return;
    DirectoryWatcher *watcher = created.release();
    connect(watcher, &DirectoryWatcher::fileChanged, this,
            [this, root = folder.path](DirectoryWatcher::Change change, const QString &path) {
                queueEvent({change == DirectoryWatcher::Change::remove ? WatchEvent::Kind::removed
                                                                       : WatchEvent::Kind::changed,
                            root, path});
            });
    connect(watcher, &DirectoryWatcher::treeRemoved, this, [this, root = folder.path](const QString &path) {
        queueEvent({WatchEvent::Kind::treeRemoved, root, path});
    });
    connect(watcher, &DirectoryWatcher::eventsLost, this, [this, root = folder.path] { onEventsLost(root); });
    connect(watcher, &DirectoryWatcher::error, this, [](const QString &message) {
        qCDebug(lcIndex).noquote() << QStringLiteral("Watcher error: ") + message;
    });
    // Overlapping setFolders calls can both get here for one path; the later watch wins.
    if (const auto it = watches.find(folder.path); it != watches.end()) {
        cancelWatch(it->second);
        watches.erase(it);
    }
    watches.emplace(folder.path, watcher);
    watcher->start(folder.path);
}

void FileIndex::cancelWatch(DirectoryWatcher *watcher) {
    // The watcher may be the sender of the event being handled right now, so it is deleted later.
    watcher->disconnect(this);
    watcher->stop();
    watcher->deleteLater();
}

const MonitoredFolder *FileIndex::listedFolder(const QString &path) const {
    for (const MonitoredFolder &folder : folderList)
        if (folder.path == path)
            return &folder;
    return nullptr;
}

void FileIndex::queueEvent(WatchEvent event) {
    if (disposed)
        return;
    pendingEvents.push_back(std::move(event));
    if (!batchTimer.isActive() && !rescanning)
        batchTimer.start(eventBatchDelay);
}

void FileIndex::onEventsLost(const QString &folderPath) {
    if (disposed)
        return;
    // Whatever the folder's watcher reported so far is superseded by reading the folder again.
    std::erase_if(pendingEvents, [&](const WatchEvent &event) { return event.folderPath == folderPath; });
    if (!lostFolders.contains(folderPath))
        lostFolders.append(folderPath);
    if (!batchTimer.isActive() && !rescanning)
        batchTimer.start(eventBatchDelay);
}

void FileIndex::applyPendingEvents() {
    if (rescanning || disposed)
        return; // what waits is applied once the rescan ends
    if (!lostFolders.isEmpty()) {
        rescanLostFolders(); // runs on by itself; applies the waiting events when done
        return;
    }
    QElapsedTimer spent;
    spent.start();
    int handled = 0;
    while (!pendingEvents.empty()) {
        const WatchEvent event = std::move(pendingEvents.front());
        pendingEvents.pop_front();
        if (applyEvent(event))
            notifyLater();
        if (++handled % 64 == 0 && spent.elapsed() >= applySliceMs)
            break;
    }
    if (removeTrees())
        notifyLater();
    if (!pendingEvents.empty()) {
        batchTimer.start(0); // the rest after whatever else waits on the event loop
        if (!notifyPending || sinceNotified.elapsed() < notifyAtLeastEveryMs)
            return;
    }
    if (notifyPending) {
        notifyPending = false;
        emit changed();
    }
}

void FileIndex::notifyLater() {
    if (!notifyPending) {
        notifyPending = true;
        sinceNotified.start();
    }
}

bool FileIndex::applyEvent(const WatchEvent &event) {
    // Events still waiting from a folder that is no longer shared are dropped.
    const MonitoredFolder *folder = listedFolder(event.folderPath);
    if (!folder)
        return false;
    switch (event.kind) {
    case WatchEvent::Kind::removed: {
        const QString id = SharedFile::idForPath(event.path);
        if (!filesById.remove(id))
            return false;
        touch(id);
        return true;
    }
    case WatchEvent::Kind::treeRemoved: {
        // Most often a single file: one lookup. Directories are gathered and taken out together.
        const QString id = SharedFile::idForPath(event.path);
        if (filesById.remove(id)) {
            touch(id);
            return true;
        }
        QString tree = event.path;
        while (tree.size() > 1 && tree.endsWith(FileSystem::separator()))
            tree.chop(1);
        removedTrees.insert(tree);
        return false;
    }
    case WatchEvent::Kind::changed:
        break;
    }
    // A file may come back where a directory was taken away just before.
    if (removeTrees())
        notifyLater();
    const std::optional<FileMetadata> metadata = FileSystem::regularFileMetadata(event.path);
    if (!metadata)
        return false;
    // Events are judged by the folder's exclusions as they stand now, not as they were when the watch
    // began.
    if (const auto rel = relativePath(folder->path, event.path))
        indexFile(*folder, FileFacts{event.path, *rel, baseName(event.path)}, [&] { return metadata; });
    return true;
}

bool FileIndex::removeTrees() {
    if (removedTrees.isEmpty())
        return false;
    // One pass for all of them: each entry's parent directories are looked up, without copying them.
    const QChar sep = FileSystem::separator();
    const qsizetype removed = filesById.removeIf([&](const auto &entry) {
        const QString &path = entry.value().absolutePath;
        for (qsizetype at = path.lastIndexOf(sep); at > 0; at = path.lastIndexOf(sep, at - 1)) {
            if (removedTrees.contains(QString::fromRawData(path.constData(), at))) {
                touch(entry.key());
                return true;
            }
        }
        return false;
    });
    removedTrees.clear();
    return removed > 0;
}

QCoro::Task<void> FileIndex::rescanLostFolders() {
    const Alive self(this);
    rescanning = true;
    // Events that arrive meanwhile wait: applied after the rescan they are right, applied before it
    // they could be undone by it.
    try {
        while (!lostFolders.isEmpty()) {
            const MonitoredFolder *listed = listedFolder(lostFolders.takeFirst());
            if (!listed)
                continue;
            const MonitoredFolder folder = *listed;
            FileMap found;
            co_await scanFolder(folder, &found);
            if (!self)
                co_return;
            if (disposed)
                break;
            if (listedFolder(folder.path))
                reconcile(folder, std::move(found));
            notifyPending = true;
            sinceNotified.start();
        }
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        qCDebug(lcIndex).noquote() << QStringLiteral("Scan error for a folder read again: ") +
                                          QString::fromUtf8(e.what());
    }
    rescanning = false;
    applyPendingEvents();
}

void FileIndex::reconcile(const MonitoredFolder &folder, FileMap found) {
    // Entries shown under another folder (one nested in this one) are that folder's to keep current.
    const QString labelPrefix = folder.label + QLatin1Char('/');
    const QString pathPrefix =
        folder.path.endsWith(FileSystem::separator()) ? folder.path : folder.path + FileSystem::separator();
    filesById.removeIf([&](const auto &entry) {
        const SharedFile &file = entry.value();
        if (found.contains(entry.key()) || !file.path.startsWith(labelPrefix) ||
            !file.absolutePath.startsWith(pathPrefix))
            return false;
        touch(entry.key());
        return true;
    });
    for (auto it = found.begin(); it != found.end(); ++it) {
        const auto current = filesById.constFind(it.key());
        if (current != filesById.cend() && (*current == it.value() || !current->path.startsWith(labelPrefix)))
            continue;
        touch(it.key());
        filesById.insert(it.key(), std::move(it.value()));
    }
}
