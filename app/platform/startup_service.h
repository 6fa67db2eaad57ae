/*
 * Passes the launch-at-sign-in setting to the shared desktop shell and finishes when the shell's
 * own task has finished.
 */
#pragma once

#include "platform/desktop_shell.h"

#include <memory>
#include <qcoro/qcorotask.h>

// Starts the program at sign-in.
class StartupService {
public:
    explicit StartupService(std::shared_ptr<DesktopShell> shell) : shell(std::move(shell)) {}
    QCoro::Task<void> setLaunchOnBoot(bool on) { co_await shell->setLaunchAtSignIn(on); }

private:
    std::shared_ptr<DesktopShell> shell;
};
