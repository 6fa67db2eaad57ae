#pragma once

// app/index: what the host shares. It owns the monitored folders, their scan and watch, exclusions,
// hidden files and the age limit (file_index). It may use the platform layer, models and utils only.

#include "models/monitored_folder.h"
#include "models/shared_file.h"
#include "platform/directory_watcher.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <qcoro/qcorotask.h>

// What this host shares: the ordered monitored folders and one SharedFile per file found in them,
// kept current by a directory watcher. Folders are told apart by their path; each also has a label of
// its own, which begins the display path of its files. `changed` is emitted whenever what is shared may have
// changed. Watch events are collected for a moment and applied together, with one notification for the lot,
// so that a folder of thousands of files copied in costs a handful of updates rather than one per file. When
// a watcher lost events, its folder is read again before any later event is applied. Links are never
// followed, and names that aren't valid UTF-8 are passed over (no path made from them could be opened again;
// see platform/file_system.h).
class FileIndex : public QObject {
    Q_OBJECT
public:
    // Names the index never shares or walks into: hidden ones and other systems' clutter.
    static bool leavesOut(const QString &name);
    explicit FileIndex(QObject *parent = nullptr);
    // Watchers come from `watcherFactory` instead of the platform's (tests use this to drive events).
    explicit FileIndex(DirectoryWatcherFactory watcherFactory, QObject *parent = nullptr);
    ~FileIndex() override;

    int maxAgeDays = 0; // 0 or less: no limit
    // How long watch events are collected before they are applied together.
    std::chrono::milliseconds eventBatchDelay{100};

    QCoro::Task<void> setFolders(QList<MonitoredFolder> folders);
    QCoro::Task<void> addFolder(MonitoredFolder folder);
    QCoro::Task<void> removeFolder(QString path);
    QCoro::Task<void> setExclusions(QString path, QStringList excludedSubdirs);
    QCoro::Task<void> refresh();

    QList<MonitoredFolder> folders() const;
    // All entries sorted by display path without regard to case.
    QList<SharedFile> files() const;
    int fileCount() const;
    std::optional<SharedFile> fileById(const QString &id) const;
    // The files of one folder: those whose display path begins with `label` and "/". `count` is all of
    // them, `first` the first `limit` in the order of files(). Cheaper than going through files().
    struct FolderFiles {
        int count = 0;
        QList<SharedFile> first;
    };
    FolderFiles filesOf(const QString &label, int limit) const;
    // True while watch events wait to be applied or a folder is read again after lost events.
    bool hasPendingChanges() const;
    void removeFile(const QString &id);
    QCoro::Task<QStringList> listSubdirs(QString path);
    void dispose();

    // The folder with a label no folder of `others` has: its own (its base name when it has none), or that
    // followed by " (2)", " (3)"… Labels begin every display path, so equal ones would mix two folders.
    static MonitoredFolder withUniqueLabel(MonitoredFolder folder, const QList<MonitoredFolder> &others);

signals:
    void changed();

private:
    struct FileFacts {
        QString absolutePath;
        QString relativePath; // "/"-separated, below the folder's path
        QString name;
    };

    using FileMap = QHash<QString, SharedFile>;
    struct WatchEvent {
        enum class Kind { changed, removed, treeRemoved };
        Kind kind;
        QString folderPath; // the watched folder's path
        QString path;
    };

    // Drops later folders of a path already listed, and gives each folder a label of its own.
    static QList<MonitoredFolder> dedupe(const QList<MonitoredFolder> &folders);
    // Scans into `into` when given, otherwise into the index itself.
    QCoro::Task<void> scanFolder(MonitoredFolder folder, FileMap *into = nullptr);
    // Scans aside and takes in what was found only if the folder is still shared, with the same
    // exclusions, once the scan is through.
    QCoro::Task<void> scanUnlessChanged(MonitoredFolder folder);
    // Takes the file in unless its name, place or age leaves it out; `metadata` is read only when needed.
    template <typename ReadMetadata>
    void indexFile(const MonitoredFolder &folder, const FileFacts &file, ReadMetadata &&metadata,
                   FileMap *into = nullptr);
    void watchFolder(const MonitoredFolder &folder);
    void cancelWatch(DirectoryWatcher *watcher);
    void queueEvent(WatchEvent event);
    void onEventsLost(const QString &folderPath);
    void startBatchTimer(std::chrono::milliseconds delay);
    void applyPendingEvents();
    // Returns whether listeners are to hear of it.
    bool applyEvent(const WatchEvent &event);
    // Takes out everything below the directories in removedTrees; returns whether anything was there.
    bool removeTrees();
    void notifyLater();
    QCoro::Task<void> rescanLostFolders();
    // Makes the folder's entries what `found` says, leaving entries of other folders alone.
    void reconcile(const MonitoredFolder &folder, FileMap found);
    const MonitoredFolder *listedFolder(const QString &path) const;
    // The listed folders that lie inside `path` or hold it.
    QList<MonitoredFolder> overlappingFolders(const QString &path) const;
    void removeFilesOf(const MonitoredFolder &folder);
    void retireAllFiles();
    // After a change of the entry `id`: the sorted list takes it in when next asked for.
    void touch(const QString &id);
    void forgetSortedFiles(); // after a change of many entries
    const QList<SharedFile> &sorted() const;
    void releaseSome();
    std::optional<Instant> ageCutoff() const;

    FileMap filesById;
    std::deque<FileMap> retired; // emptied maps still being released
    QTimer releaseTimer;
    mutable QList<SharedFile> sortedFiles; // all entries sorted, as of the last change not in touchedIds
    mutable bool sortedValid = false;
    mutable QSet<QString> touchedIds; // entries added, replaced or removed since sortedFiles was made
    std::deque<WatchEvent> pendingEvents;
    QSet<QString> removedTrees; // directories reported gone, not yet taken out of filesById
    QStringList lostFolders;    // paths of folders to read again before further events apply
    QTimer batchTimer;
    QElapsedTimer sinceNotified; // running while applied events wait for their notification
    bool notifyPending = false;
    bool rescanning = false;
    QList<MonitoredFolder> folderList;
    std::map<QString, DirectoryWatcher *> watches; // owned; keyed by the folder's path
    DirectoryWatcherFactory watcherFactory;
    bool refreshing = false;
    bool refreshAgain = false; // asked for while refreshing
    bool disposed = false;
};
