/*
 * Watches one directory tree through a single overlapped ReadDirectoryChangesW request and turns
 * its records into fileChanged, treeRemoved and eventsLost signals. start opens the root and
 * issues the request; when the system signals the event, onChanges decodes the buffer, passes the
 * records to handle and issues the request again. New directories go to a queue that walkSome
 * reads in slices, and files still open for writing wait in heldBack for retryHeldBack. Signal
 * handlers may call stop, which sets directory to INVALID_HANDLE_VALUE; the loops test for that
 * before going on.
 */
#include "directory_watcher_windows.h"

#include <QWinEventNotifier>

namespace {

constexpr int walkBatch = 1000;
constexpr int retryIntervalMs = 1000;

const wchar_t *wide(const QString &text) {
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// A path that is gone gives false, and so does a reparse point such as a junction, so handle
// doesn't queue one for walking.
bool isDirectoryPath(const QString &path) {
    const DWORD attributes = GetFileAttributesW(wide(path));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// True while another program holds the file open for writing.
bool isBeingWritten(const QString &path) {
    // Sharing only reading makes the open fail with a sharing violation while a handle with write
    // access exists. Other failures, such as a missing file, count as not being written.
    const HANDLE file = CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(file);
    return false;
}

QString errorText(DWORD error) {
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString message = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("unknown error");
    if (text)
        LocalFree(text);
    return message;
}

} // namespace

std::unique_ptr<DirectoryWatcher> createDirectoryWatcher() {
    return std::make_unique<WindowsDirectoryWatcher>();
}

WindowsDirectoryWatcher::WindowsDirectoryWatcher(QObject *parent) : DirectoryWatcher(parent) {
    retryTimer.setInterval(retryIntervalMs);
    connect(&retryTimer, &QTimer::timeout, this, &WindowsDirectoryWatcher::retryHeldBack);
    // An interval of 0 fires whenever the event loop has dealt with its pending events, so a long
    // walk alternates with other work.
    walkTimer.setInterval(0);
    connect(&walkTimer, &QTimer::timeout, this, &WindowsDirectoryWatcher::walkSome);
}

WindowsDirectoryWatcher::~WindowsDirectoryWatcher() {
    stop();
}

bool WindowsDirectoryWatcher::start(const QString &rootPath) {
    stop();
    root = rootPath;
    // Backup semantics are needed to open a directory at all, and overlapped mode keeps
    // ReadDirectoryChangesW from blocking this thread.
    directory =
        CreateFileW(wide(root), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        emit error(QStringLiteral("cannot watch %1: %2").arg(root, errorText(GetLastError())));
        return false;
    }
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    overlapped = {};
    overlapped.hEvent = event;
    notifier = new QWinEventNotifier(event, this);
    connect(notifier, &QWinEventNotifier::activated, this, &WindowsDirectoryWatcher::onChanges);
    return requestChanges();
}

// May run twice or before any start, as each resource is tested before its release. The order
// matters: the notifier is switched off before its event is closed, and the request ends before
// its handle is given up.
void WindowsDirectoryWatcher::stop() {
    retryTimer.stop();
    walkTimer.stop();
    heldBack.clear();
    toWalk.clear();
    walking.reset();
    if (notifier) {
        notifier->setEnabled(false);
        // Deleted later, because stop can be called from a slot that this notifier's own signal is
        // running.
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (directory != INVALID_HANDLE_VALUE) {
        if (requestPending) {
            // The buffer is ours until the cancelled request has really ended.
            CancelIoEx(directory, &overlapped);
            DWORD ignored = 0;
            GetOverlappedResult(directory, &overlapped, &ignored, TRUE);
            requestPending = false;
        }
        CloseHandle(directory);
        directory = INVALID_HANDLE_VALUE;
    }
    if (event) {
        CloseHandle(event);
        event = nullptr;
    }
}

bool WindowsDirectoryWatcher::requestChanges() {
    // The event is manual-reset: it stays signalled from the last completion until cleared here,
    // which must happen before the new request can signal it.
    ResetEvent(event);
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    if (!ReadDirectoryChangesW(directory, buffer, sizeof buffer, TRUE, filter, nullptr, &overlapped,
                               nullptr)) {
        const DWORD failure = GetLastError();
        // A root that is no longer a directory counts as a removed tree and ends the watch; other
        // failures only raise an error.
        if (!isDirectoryPath(root)) {
            emit treeRemoved(root);
            stop();
        } else {
            emit error(QStringLiteral("cannot watch %1: %2").arg(root, errorText(failure)));
        }
        return false;
    }
    requestPending = true;
    return true;
}

void WindowsDirectoryWatcher::onChanges() {
    if (directory == INVALID_HANDLE_VALUE)
        return;
    DWORD bytes = 0;
    const bool done = GetOverlappedResult(directory, &overlapped, &bytes, FALSE);
    requestPending = false;
    // Too many changes for the buffer: the system dropped them all and says so by an empty answer or
    // by ERROR_NOTIFY_ENUM_DIR.
    bool lost = false;
    if (!done) {
        const DWORD failure = GetLastError();
        if (!isDirectoryPath(root)) {
            // The shared folder itself was deleted or moved away.
            emit treeRemoved(root);
            stop();
            return;
        }
        if (failure == ERROR_NOTIFY_ENUM_DIR)
            lost = true;
        else
            emit error(QStringLiteral("cannot read changes below %1: %2").arg(root, errorText(failure)));
    } else if (bytes == 0) {
        lost = true;
    } else {
        // Copy the records out first: handlers may stop this watcher.
        QList<QPair<DWORD, QString>> changes;
        // NextEntryOffset counts from the start of the current record, and 0 marks the last one.
        // FileNameLength is in bytes and the name has no terminating null: 10 bytes are 5
        // characters.
        for (DWORD offset = 0;;) {
            const auto *info = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(buffer + offset);
            const QString rel =
                QString::fromWCharArray(info->FileName, int(info->FileNameLength / sizeof(wchar_t)));
            changes.append({info->Action, FileSystem::joinPath(root, rel)});
            if (info->NextEntryOffset == 0)
                break;
            offset += info->NextEntryOffset;
        }
        for (const auto &[action, path] : std::as_const(changes)) {
            handle(action, path);
            if (directory == INVALID_HANDLE_VALUE)
                return;
        }
    }
    // Changes made while this batch was handled aren't missed: the system collects them for the
    // open handle between requests.
    if (!lost) {
        requestChanges();
        return;
    }
    emit error(QStringLiteral("too many changes at once below %1; reading it again").arg(root));
    if (directory == INVALID_HANDLE_VALUE)
        return; // stopped by a handler
    // One request covers the whole tree, so once it is issued again everything is watched: only then may
    // the folder be read again.
    if (requestChanges())
        emit eventsLost();
}

void WindowsDirectoryWatcher::handle(DWORD action, const QString &path) {
    switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
        if (isDirectoryPath(path)) {
            // A directory moved in arrives as one record for itself, with none for its contents,
            // so they have to be read. A file created there during the walk can be reported both
            // by the walk and by its own record.
            toWalk.push_back(path);
            walkTimer.start();
        } else {
            report(Change::add, path);
        }
        break;
    case FILE_ACTION_MODIFIED:
        // A directory is reported as modified when entries in it change, and those have records of
        // their own.
        if (!isDirectoryPath(path))
            report(Change::modify, path);
        break;
    case FILE_ACTION_REMOVED:
    case FILE_ACTION_RENAMED_OLD_NAME:
        // What was there is gone, so whether it was a file or a directory can't be asked any more.
        heldBack.remove(path);
        // Files held back below a removed directory stay in heldBack until retryHeldBack finds
        // them missing.
        emit treeRemoved(path);
        break;
    default:
        break;
    }
}

void WindowsDirectoryWatcher::report(Change change, const QString &path) {
    if (isBeingWritten(path)) {
        // An add outranks a modify: add then modify stays add, and modify then add becomes add, so
        // a new file is still announced as new once its writer has finished.
        if (!heldBack.contains(path) || change == Change::add)
            heldBack.insert(path, change);
        retryTimer.start();
        return;
    }
    heldBack.remove(path);
    emit fileChanged(change, path);
}

void WindowsDirectoryWatcher::retryHeldBack() {
    // Iterates over a copy, since the loop removes entries and a handler may clear heldBack
    // through stop.
    const auto waiting = heldBack;
    for (auto it = waiting.cbegin(); it != waiting.cend(); ++it) {
        if (directory == INVALID_HANDLE_VALUE)
            return;
        // Missing files are sorted out first: isBeingWritten returns false for them too, and they
        // would be reported as changed.
        if (GetFileAttributesW(wide(it.key())) == INVALID_FILE_ATTRIBUTES) {
            heldBack.remove(it.key());
        } else if (!isBeingWritten(it.key())) {
            heldBack.remove(it.key());
            emit fileChanged(it.value(), it.key());
        }
    }
    if (heldBack.isEmpty())
        retryTimer.stop();
}

// Reads the queued directories breadth first, at most 1000 entries per timer tick. walking and
// walkingPath keep the place between ticks: a directory of 2500 files takes three ticks, with
// 1000, 1000 and 500 entries.
void WindowsDirectoryWatcher::walkSome() {
    for (int budget = walkBatch; budget > 0 && directory != INVALID_HANDLE_VALUE;) {
        if (!walking) {
            if (toWalk.empty()) {
                walkTimer.stop();
                return;
            }
            walkingPath = toWalk.front();
            toWalk.pop_front();
            walking = std::make_unique<DirectoryReader>(walkingPath, false);
        }
        const auto entry = walking->next();
        // Reaching the end of a directory uses up budget too, so a long run of empty directories
        // also yields to the event loop.
        --budget;
        if (!entry) {
            walking.reset();
            continue;
        }
        const QString path = FileSystem::joinPath(walkingPath, entry->name);
        if (entry->kind == DirectoryReader::Kind::directory)
            toWalk.push_back(path);
        else if (entry->kind == DirectoryReader::Kind::file)
            report(Change::add, path);
    }
}
