#pragma once

#include "platform/desktop_shell.h"

// Linux desktop: XDG folders, the desktop's default handler, the file manager's D-Bus interface and
// an XDG autostart entry.
class LinuxDesktopShell : public DesktopShell {
public:
    // `autostartDir` empty: the user's XDG autostart folder. `program` empty: the running executable,
    // which the sign-in entry starts.
    explicit LinuxDesktopShell(QString autostartDir = QString(), QString program = QString());

    std::optional<QString> downloadsFolder() const override;
    QString documentsFolder() const override;
    QCoro::Task<void> openFile(QString path) override;
    QCoro::Task<void> revealFile(QString path) override;
    QCoro::Task<void> setLaunchAtSignIn(bool on) override;

    QString autostartFile() const;

private:
    QString autostartDir;
    QString program;
};
