#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

// Watches one directory and every directory below it, and reports what happens to the files in them.
//
// Paths in events are the root as given to start(), joined with the names below it by
// FileSystem::joinPath, so they match the paths a scan of the same root produces. A file is
// reported when it is closed after writing or moved in, never when it is merely created, so a file
// that is still being copied in isn't offered half-written. Directories that appear later are
// watched as they appear and the files already in them are reported as added, each once nothing holds
// it open for writing any more; a directory that is deleted or moved out is reported once, by
// treeRemoved, for everything below it.
class DirectoryWatcher : public QObject {
    Q_OBJECT
public:
    enum class Change { add, modify, remove };
    Q_ENUM(Change)

    using QObject::QObject;
    ~DirectoryWatcher() override = default;

    // Begins watching. Returns false when the root can't be watched at all (an error is emitted).
    virtual bool start(const QString &root) = 0;
    // Stops reporting; nothing is emitted afterwards. The object may then be deleted at any time.
    virtual void stop() = 0;

signals:
    void fileChanged(DirectoryWatcher::Change change, const QString &path);
    // Whatever was at `path` is gone, with everything below it. Watchers that can no longer tell
    // whether a removed path was a file or a directory report it this way.
    void treeRemoved(const QString &path);
    // Something could not be watched or events were lost; watching goes on where it can.
    void error(const QString &message);
    // Events were lost (too many changes at once), so what was reported no longer tells what lies below
    // the root: it must be read again. By the time this is emitted the whole tree is watched again, so a
    // read begun now misses nothing; changes made meanwhile are reported as usual.
    void eventsLost();
};

using DirectoryWatcherFactory = std::function<std::unique_ptr<DirectoryWatcher>()>;

// The platform's watcher, not yet started.
std::unique_ptr<DirectoryWatcher> createDirectoryWatcher();
