#include "update_check.h"

#include "platform/desktop_shell.h"
#include "update_service.h"

void startUpdateChecks(const QString &prefsFile, std::shared_ptr<DesktopShell> shell) {
    auto *updater = UpdateService::instance();
    // On Linux the default handler of a .deb is the software installer; on Windows the installer runs.
    updater->setOpener([shell](QString path) { return shell->openFile(path); });
    updater->init(prefsFile);
}
