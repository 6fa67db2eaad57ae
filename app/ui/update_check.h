#pragma once

#include <QString>
#include <memory>

class DesktopShell;

// Starts the update checker for this program: its test-build choice in the preference file, verified
// packages handed to the desktop's default handler. Returns at once; the first check runs on its own.
void startUpdateChecks(const QString &prefsFile, std::shared_ptr<DesktopShell> shell);
