#include "theme_mode.h"

namespace OrvaneThemeModeX {

QString name(OrvaneThemeMode mode) {
    switch (mode) {
    case OrvaneThemeMode::light:
        return QStringLiteral("light");
    case OrvaneThemeMode::dark:
        return QStringLiteral("dark");
    case OrvaneThemeMode::classic:
        return QStringLiteral("classic");
    case OrvaneThemeMode::highContrast:
        return QStringLiteral("highContrast");
    }
    return QStringLiteral("light");
}

OrvaneThemeMode fromPrefs(const QString &text) {
    for (auto mode : {OrvaneThemeMode::light, OrvaneThemeMode::dark, OrvaneThemeMode::classic,
                      OrvaneThemeMode::highContrast})
        if (name(mode) == text)
            return mode;
    return OrvaneThemeMode::light;
}

} // namespace OrvaneThemeModeX
