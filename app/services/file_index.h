#pragma once

#include "models/monitored_folder.h"
#include "models/shared_file.h"
#include "platform/directory_watcher.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>
#include <deque>
#include <map>
#include <optional>
#include <qcoro/qcorotask.h>

// What this host shares: the ordered monitored folders and one SharedFile per file found in them,
// kept current by a directory watcher. `changed` is emitted whenever what is shared may have changed.
// Links are never followed, and names that aren't valid UTF-8 are passed over (no path made from
// them could be opened again; see platform/file_system.h).
class FileIndex : public QObject {
    Q_OBJECT
public:
    explicit FileIndex(QObject *parent = nullptr);
    // Watchers come from `watcherFactory` instead of the platform's (tests use this to drive events).
    explicit FileIndex(DirectoryWatcherFactory watcherFactory, QObject *parent = nullptr);
    ~FileIndex() override;

    int maxAgeDays = 0; // 0 or less: no limit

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
    void removeFile(const QString &id);
    QCoro::Task<QStringList> listSubdirs(QString path);
    void dispose();

signals:
    void changed();

private:
    struct FileFacts {
        QString absolutePath;
        QString relativePath; // "/"-separated, below the folder's path
        QString name;
    };

    static QList<MonitoredFolder> dedupe(const QList<MonitoredFolder> &folders);
    QCoro::Task<void> scanFolder(MonitoredFolder folder);
    // Takes the file in unless its name, place or age leaves it out; `metadata` is read only when needed.
    template <typename ReadMetadata>
    void indexFile(const MonitoredFolder &folder, const FileFacts &file, ReadMetadata &&metadata);
    void watchFolder(const MonitoredFolder &folder);
    void cancelWatch(DirectoryWatcher *watcher);
    void onFileChanged(const MonitoredFolder &watched, DirectoryWatcher::Change change, const QString &path);
    void onTreeRemoved(const QString &path);
    void removeFilesOf(const MonitoredFolder &folder);
    void retireAllFiles();
    void forgetSortedFiles(); // after every change of filesById
    void releaseSome();
    std::optional<Instant> ageCutoff() const;

    QHash<QString, SharedFile> filesById;
    std::deque<QHash<QString, SharedFile>> retired; // emptied maps still being released
    QTimer releaseTimer;
    mutable QList<SharedFile> sortedFiles; // what files() last returned, while sortedValid
    mutable bool sortedValid = false;
    QList<MonitoredFolder> folderList;
    std::map<QString, DirectoryWatcher *> watches; // owned; keyed by the folder's path
    DirectoryWatcherFactory watcherFactory;
    bool refreshing = false;
    bool disposed = false;
};
