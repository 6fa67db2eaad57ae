#pragma once

#include "platform/directory_watcher.h"
#include "platform/file_system.h"

#include <QHash>
#include <QSet>
#include <QTimer>
#include <deque>
#include <memory>

class QSocketNotifier;
struct inotify_event;

// The Linux watcher: one inotify watch per directory, kept in step with the tree by our own
// bookkeeping. New directories are walked a batch at a time on the event loop, so that a large tree
// moved in doesn't stall the application. When the kernel's event queue overflows, watching starts
// over on a fresh queue: every directory is watched again, then eventsLost is emitted.
class InotifyWatcher : public DirectoryWatcher {
    Q_OBJECT
public:
    explicit InotifyWatcher(QObject *parent = nullptr);
    ~InotifyWatcher() override;

    bool start(const QString &root) override;
    void stop() override;

    // Directories watched right now; for tests and diagnostics.
    int watchCount() const { return int(pathByWd.size()); }

private:
    struct PendingDirectory {
        QString path;
        bool reportFiles = false; // files found were not seen before: report them as added
        bool watched = false;     // its watch is in place already
    };
    enum class WatchResult { added, gone, failed };

    void readEvents();
    void startOverAfterOverflow();
    void handleEvent(const inotify_event &event);
    // Walks pending directories for up to `budget` entries.
    void walk(int budget);
    WatchResult addWatch(const QString &path);
    // A file found by the walk of a directory that appeared: added now, or once written if it still is.
    void reportFound(const QString &path);
    // Forgets every watch, pending walk and half-written file at or below `path`.
    void dropTree(const QString &path);
    bool isSameOrBelow(const QString &path, const QString &directory) const;

    int fd = -1;
    QString root;
    QSocketNotifier *notifier = nullptr;
    QTimer walkTimer;
    QHash<int, QString> pathByWd;
    QHash<QString, int> wdByPath;
    // Files created and not yet closed after writing: their close is reported as "add", and attribute
    // changes made while they are written are not reported at all.
    QSet<QString> beingWritten;
    std::deque<PendingDirectory> pending;
    std::unique_ptr<DirectoryReader> walking; // the directory being walked, if any
    PendingDirectory current;
    bool limitReported = false;
    bool rewatching = false; // the tree is being watched again after an overflow
    unsigned generation = 0; // counts stop(): events read from an earlier queue are dropped
};
