#pragma once

#include "platform/directory_watcher.h"
#include "platform/file_system.h"

#include <QHash>
#include <QTimer>
#include <deque>
#include <memory>

#include <windows.h>

class QWinEventNotifier;

// The Windows watcher: one ReadDirectoryChangesW request on the root that covers the whole tree.
// Windows reports no "closed after writing", so a file that another program still holds open for
// writing is held back and offered once it can be opened for reading with writers shut out.
class WindowsDirectoryWatcher : public DirectoryWatcher {
    Q_OBJECT
public:
    explicit WindowsDirectoryWatcher(QObject *parent = nullptr);
    ~WindowsDirectoryWatcher() override;

    bool start(const QString &root) override;
    void stop() override;

private:
    bool requestChanges();
    void onChanges();
    void handle(DWORD action, const QString &path);
    void report(Change change, const QString &path);
    void retryHeldBack();
    void walkSome();

    QString root;
    HANDLE directory = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    bool requestPending = false;
    QWinEventNotifier *notifier = nullptr;
    alignas(DWORD) char buffer[64 * 1024];
    QHash<QString, Change> heldBack; // files still being written
    QTimer retryTimer;
    std::deque<QString> toWalk; // directories moved or copied in: their files are reported as added
    std::unique_ptr<DirectoryReader> walking;
    QString walkingPath;
    QTimer walkTimer;
};
