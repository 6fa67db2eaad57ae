#include "theme_service.h"

#include <QJSEngine>
#include <QQmlEngine>

OrvaneThemeService *OrvaneThemeService::instance() {
    static OrvaneThemeService *service = new OrvaneThemeService();
    return service;
}

OrvaneThemeService *OrvaneThemeService::create(QQmlEngine *, QJSEngine *) {
    auto *service = instance();
    QJSEngine::setObjectOwnership(service, QJSEngine::CppOwnership);
    return service;
}

QCoro::Task<void> OrvaneThemeService::init(QSettings *store) {
    prefs = store;
    if (prefs && prefs->contains(prefsKey)) {
        const auto mode = OrvaneThemeModeX::fromPrefs(prefs->value(prefsKey).toString());
        if (mode != current) {
            current = mode;
            emit modeChanged();
        }
    }
    co_return;
}

QCoro::Task<void> OrvaneThemeService::setMode(OrvaneThemeMode mode) {
    if (mode != current) {
        current = mode;
        emit modeChanged();
    }
    if (prefs)
        prefs->setValue(prefsKey, OrvaneThemeModeX::name(mode));
    co_return;
}

void OrvaneThemeService::choose(const QString &name) {
    setMode(OrvaneThemeModeX::fromPrefs(name));
}

void OrvaneThemeService::resetForTests() {
    prefs = nullptr;
    if (current != OrvaneThemeMode::light) {
        current = OrvaneThemeMode::light;
        emit modeChanged();
    }
}
