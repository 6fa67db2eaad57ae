#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// The operating system's desktop: well-known folders, opening a file with its application, showing a
// file in the file manager and starting the program at sign-in.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;

    // Nothing when the platform has no such folder.
    virtual std::optional<QString> downloadsFolder() const = 0;
    virtual QString documentsFolder() const = 0;

    // Opens the file with its associated application, without a command interpreter in between.
    virtual QCoro::Task<void> openFile(QString path) = 0;
    // Shows the file selected in the file manager.
    virtual QCoro::Task<void> revealFile(QString path) = 0;
    // Adds or removes the entry that starts this executable at sign-in.
    virtual QCoro::Task<void> setLaunchAtSignIn(bool on) = 0;

    static std::unique_ptr<DesktopShell> create();
};
