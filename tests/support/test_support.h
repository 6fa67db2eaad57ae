#pragma once

#include "services/settings_service.h"

#include <QString>
#include <QTemporaryDir>
#include <memory>

// Opens a settings store in a temporary folder with secrets in a private file: never the user's own.
std::unique_ptr<SettingsService> makeTestSettings(const QString &configDir);

// Runs a coroutine to completion on a local event loop.
template <typename Task> auto waitFor(Task &&task) { return QCoro::waitFor(std::forward<Task>(task)); }
