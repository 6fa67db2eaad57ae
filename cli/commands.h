#pragma once

#include "command_line.h"
#include "settings/settings_service.h"

#include <qcoro/qcorotask.h>

// The commands of the program other than `host`, each on the services the desktop program uses, so that
// a change made here is the change its screens make. Every one returns its exit code (cli_error.h) and
// throws CliError for what ends it early.
namespace Commands {

struct Context {
    SettingsService::Options settings;
    std::chrono::milliseconds lanWait{5000}; // how long a device is looked for on the LAN
};

// share add/remove/list, pin, pin new, exclude, max-age, internet, relay set, history
QCoro::Task<int> runHostCommand(Context context, Invocation invocation);
// discover, pair, ls, get, auto, forget
QCoro::Task<int> runReceiveCommand(Context context, Invocation invocation);
bool isHostCommand(const QString &name);

} // namespace Commands
