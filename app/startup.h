#pragma once

#include "app_state.h"
#include "settings/settings_service.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class QQmlEngine;
class QQuickWindow;

// The fixed start-up order up to the point where the root is attached: update check started without
// waiting, settings store (identity on first run), theme, application state. `services` replaces
// platform parts in tests.
QCoro::Task<std::unique_ptr<AppState>> startApplication(SettingsService::Options options,
                                                        AppStateServices services = {});

// When start-up fails there is no application window; this one says what went wrong instead, so the
// process never runs on without anything on screen. `onClosed` runs when the person closes it.
QQuickWindow *showStartupFailure(QQmlEngine &engine, const QString &message, std::function<void()> onClosed);
