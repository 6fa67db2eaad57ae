/*
 * Holds the current look, tells observers when it changes and stores it through the writer handed
 * to `init`. A choice takes effect in memory first and is saved second, so the new look stays even
 * when the write fails. `setMode` and `choose` share these two steps and differ in how a failure
 * comes out: as an exception from the task, or as a signal.
 */
#include "theme_service.h"

#include <QFile>
#include <QJSEngine>
#include <QQmlEngine>
#include <stdexcept>
#include <utility>

OrvaneThemeService *OrvaneThemeService::instance() {
    static OrvaneThemeService *service = new OrvaneThemeService();
    return service;
}

OrvaneThemeService *OrvaneThemeService::create(QQmlEngine *, QJSEngine *) {
    auto *service = instance();
    // The static pointer outlives an engine; without C++ ownership the engine could delete the
    // service and leave that pointer dangling.
    QJSEngine::setObjectOwnership(service, QJSEngine::CppOwnership);
    return service;
}

QCoro::Task<void> OrvaneThemeService::init(QSettings *store, Writer writer) {
    prefs = store;
    write = std::move(writer);
    if (prefs && prefs->contains(prefsKey)) {
        const auto mode = OrvaneThemeModeX::fromPrefs(prefs->value(prefsKey).toString());
        // Restoring bypasses `save`, since the value has just come from the store.
        if (mode != current) {
            current = mode;
            emit modeChanged();
        }
    }
    co_return;
}

QCoro::Task<void> OrvaneThemeService::setMode(OrvaneThemeMode mode) {
    apply(mode);
    save(mode);
    co_return;
}

void OrvaneThemeService::apply(OrvaneThemeMode mode) {
    if (mode != current) {
        current = mode;
        emit modeChanged();
    }
}

void OrvaneThemeService::save(OrvaneThemeMode mode) {
    // Before `init` there is no store, and the choice lasts only in memory.
    if (!prefs)
        return;
    prefs->setValue(prefsKey, OrvaneThemeModeX::name(mode));
    if (const std::optional<QString> reason = write(*prefs))
        throw std::runtime_error(QStringLiteral("Could not save the theme to %1: %2")
                                     .arg(prefs->fileName(), *reason)
                                     .toStdString());
}

void OrvaneThemeService::choose(const QString &name) {
    const auto mode = OrvaneThemeModeX::fromPrefs(name);
    apply(mode);
    try {
        save(mode);
    } catch (const std::exception &e) {
        emit saveFailed(QString::fromStdString(e.what()));
    }
}

void OrvaneThemeService::resetForTests() {
    prefs = nullptr;
    write = {};
    if (current != OrvaneThemeMode::light) {
        current = OrvaneThemeMode::light;
        emit modeChanged();
    }
}
