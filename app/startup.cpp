#include "startup.h"

#include "theme_service.h"
#include "update_service.h"

QCoro::Task<std::unique_ptr<AppState>> startApplication(SettingsService::Options options) {
    // The update check runs alongside start-up; its outcome never stops it.
    UpdateService::instance()->init();

    auto settings = co_await SettingsService::create(options);

    auto *theme = OrvaneThemeService::instance();
    co_await theme->init(settings->prefs());
    if (!settings->themeInitialised()) {
        co_await theme->setMode(OrvaneThemeMode::dark);
        co_await settings->setThemeInitialised();
    }

    auto state = std::make_unique<AppState>(std::move(settings));
    co_await state->init();
    co_return state;
}
