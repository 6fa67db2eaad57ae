#include "inotify_watcher.h"

#include <QByteArrayView>
#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Entries handled per turn of the event loop while walking new directories.
constexpr int walkBatch = 1000;

constexpr uint32_t watchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether some process holds the file open for writing. The kernel grants a read lease only while nobody
// does; the lease is given back at once. Where leases can't be had (a file of another user, a file system
// without them) the file is taken as complete.
bool isOpenForWriting(const QString &path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A writer opening the file in the instant the lease is held breaks it with a signal to this process;
    // SIGIO would end it, SIGURG is ignored unless someone handles it.
    ::fcntl(fd, F_SETSIG, SIGURG);
    bool writing = false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    else
        writing = errno == EAGAIN;
    ::close(fd);
    return writing;
}

} // namespace

std::unique_ptr<DirectoryWatcher> createDirectoryWatcher() {
    return std::make_unique<InotifyWatcher>();
}

InotifyWatcher::InotifyWatcher(QObject *parent) : DirectoryWatcher(parent) {
    walkTimer.setInterval(0);
    connect(&walkTimer, &QTimer::timeout, this, [this] { walk(walkBatch); });
}

InotifyWatcher::~InotifyWatcher() {
    stop();
}

bool InotifyWatcher::start(const QString &rootPath) {
    stop();
    root = rootPath;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        emit error(QStringLiteral("cannot watch %1: %2").arg(root, errnoText(errno)));
        return false;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &InotifyWatcher::readEvents);
    if (addWatch(root) != WatchResult::added)
        return false;
    // The tree as it stands is watched before start returns, so no change made right after is missed;
    // only directories that appear later are walked in batches.
    pending.push_back({root, false, true});
    walk(std::numeric_limits<int>::max());
    return true;
}

void InotifyWatcher::stop() {
    ++generation;
    rewatching = false;
    walkTimer.stop();
    walking.reset();
    pending.clear();
    pathByWd.clear();
    wdByPath.clear();
    beingWritten.clear();
    if (notifier) {
        // We may be inside its own signal.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool InotifyWatcher::isSameOrBelow(const QString &path, const QString &directory) const {
    if (!path.startsWith(directory))
        return false;
    if (path.size() == directory.size())
        return true;
    return directory.endsWith(FileSystem::separator()) ||
           path.at(directory.size()) == FileSystem::separator();
}

InotifyWatcher::WatchResult InotifyWatcher::addWatch(const QString &path) {
    // Below the root a link must never be followed: it would watch (and report) another tree.
    const uint32_t mask = watchMask | (path == root ? 0 : IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(fd, QFile::encodeName(path).constData(), mask);
    if (wd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP)
            return WatchResult::gone;
        if (err == ENOSPC) {
            if (!limitReported) {
                limitReported = true;
                emit error(QStringLiteral("the system's limit of directory watches is reached at %1; "
                                          "changes in directories not yet watched are missed")
                               .arg(path));
            }
        } else {
            emit error(QStringLiteral("cannot watch %1: %2").arg(path, errnoText(err)));
        }
        return WatchResult::failed;
    }
    const auto previous = pathByWd.constFind(wd);
    if (previous != pathByWd.cend() && *previous != path)
        wdByPath.remove(*previous);
    pathByWd.insert(wd, path);
    wdByPath.insert(path, wd);
    return WatchResult::added;
}

void InotifyWatcher::walk(int budget) {
    while (budget > 0 && fd >= 0) {
        if (!walking) {
            if (pending.empty()) {
                walkTimer.stop();
                if (rewatching) {
                    rewatching = false;
                    emit eventsLost();
                }
                return;
            }
            current = std::move(pending.front());
            pending.pop_front();
            // Watch first, list second: a file created in between is then reported at least once.
            if (!current.watched && addWatch(current.path) == WatchResult::gone)
                continue;
            walking = std::make_unique<DirectoryReader>(current.path, current.path == root);
            if (!walking->isOpen()) {
                walking.reset();
                continue;
            }
        }
        const auto entry = current.reportFiles ? walking->next() : walking->nextDirectory();
        --budget;
        if (!entry) {
            walking.reset();
            continue;
        }
        const QString path = FileSystem::joinPath(current.path, entry->name);
        if (entry->kind == DirectoryReader::Kind::directory)
            pending.push_back({path, current.reportFiles, false});
        else if (entry->kind == DirectoryReader::Kind::file && current.reportFiles)
            reportFound(path);
    }
}

void InotifyWatcher::reportFound(const QString &path) {
    // The directory is watched already, so a file still being written is reported when it is closed, as
    // any file created under a watch is.
    if (beingWritten.contains(path))
        return;
    if (isOpenForWriting(path)) {
        beingWritten.insert(path);
        return;
    }
    emit fileChanged(Change::add, path);
}

void InotifyWatcher::readEvents() {
    if (fd < 0)
        return;
    // One read per wake-up; the notifier fires again while events are left, so a flood of events
    // doesn't keep the loop from other work.
    alignas(inotify_event) char buffer[64 * 1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            emit error(QStringLiteral("cannot read events: %1").arg(errnoText(errno)));
        return;
    }
    const unsigned readFrom = generation;
    for (ssize_t offset = 0; offset < n && generation == readFrom;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
        offset += ssize_t(sizeof(inotify_event) + event->len);
        handleEvent(*event);
    }
}

void InotifyWatcher::handleEvent(const inotify_event &event) {
    if (event.mask & IN_Q_OVERFLOW) {
        emit error(QStringLiteral("too many changes at once below %1; reading it again").arg(root));
        startOverAfterOverflow();
        return;
    }
    const auto it = pathByWd.constFind(event.wd);
    if (it == pathByWd.cend())
        return; // a watch we dropped already
    const QString directory = *it;
    if (event.mask & IN_IGNORED) {
        if (wdByPath.value(directory, -1) == event.wd)
            wdByPath.remove(directory);
        pathByWd.remove(event.wd);
        return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // Directories below the root are handled through their parent's events.
        if (directory == root) {
            dropTree(root);
            emit treeRemoved(root);
        }
        return;
    }
    if (event.len == 0)
        return;
    const QByteArrayView name(event.name, qsizetype(::strnlen(event.name, event.len)));
    if (!name.isValidUtf8())
        return; // no path we could hand out would reach it again
    const QString path = FileSystem::joinPath(directory, QString::fromUtf8(name));

    if (event.mask & IN_ISDIR) {
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            pending.push_back({path, true, false});
            walkTimer.start();
        } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
            dropTree(path);
            emit treeRemoved(path);
        }
        return;
    }
    if (event.mask & IN_CREATE) {
        // Links, pipes and the like created here are never reported; remember only real files.
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode))
            beingWritten.insert(path);
    } else if (event.mask & IN_CLOSE_WRITE) {
        emit fileChanged(beingWritten.remove(path) ? Change::add : Change::modify, path);
    } else if (event.mask & IN_MOVED_TO) {
        beingWritten.remove(path);
        emit fileChanged(Change::add, path);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        beingWritten.remove(path);
        emit fileChanged(Change::remove, path);
    } else if (event.mask & IN_ATTRIB) {
        if (!beingWritten.contains(path))
            emit fileChanged(Change::modify, path);
    }
}

void InotifyWatcher::dropTree(const QString &path) {
    for (auto it = wdByPath.begin(); it != wdByPath.end();) {
        if (isSameOrBelow(it.key(), path)) {
            ::inotify_rm_watch(fd, it.value());
            pathByWd.remove(it.value());
            it = wdByPath.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(pending, [&](const PendingDirectory &p) { return isSameOrBelow(p.path, path); });
    if (walking && isSameOrBelow(current.path, path))
        walking.reset();
    for (auto it = beingWritten.begin(); it != beingWritten.end();) {
        if (isSameOrBelow(*it, path))
            it = beingWritten.erase(it);
        else
            ++it;
    }
}

void InotifyWatcher::startOverAfterOverflow() {
    // Directories made while events were lost have no watch, and removed ones may have left theirs
    // behind: a fresh queue with every directory watched anew is simpler than mending the old one. Its
    // events stay trustworthy from the moment each watch is in place.
    const QString rootPath = root;
    stop();
    root = rootPath;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        emit error(QStringLiteral("cannot watch %1: %2").arg(root, errnoText(errno)));
        emit eventsLost();
        return;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &InotifyWatcher::readEvents);
    if (addWatch(root) != WatchResult::added) {
        emit eventsLost(); // reading the folder again finds what is left of it, if anything
        return;
    }
    // Walked in batches like any directory moved in, so a large tree doesn't stall the event loop.
    rewatching = true;
    pending.push_back({root, false, true});
    walkTimer.start();
}
