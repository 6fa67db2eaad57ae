#pragma once

#include "app_state.h"
#include "services/settings_service.h"

#include <memory>
#include <qcoro/qcorotask.h>

// The fixed start-up order up to the point where the root is attached: update check started without
// waiting, settings store (identity on first run), theme, application state.
QCoro::Task<std::unique_ptr<AppState>> startApplication(SettingsService::Options options);
