/*
 * Converts a mode to the name kept in the settings and back, and supplies the words shown for it.
 * The stored names are case-sensitive and must stay as they are: after a rename, settings written
 * earlier would no longer match and would load as light.
 */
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
    // Reached only by a value outside the enum, which is then saved as a valid name.
    return QStringLiteral("light");
}

OrvaneThemeMode fromPrefs(const QString &text) {
    // Compares against name instead of a second list of strings, so reading and writing cannot
    // drift apart. Empty text matches nothing and ends as light.
    for (auto mode : {OrvaneThemeMode::light, OrvaneThemeMode::dark, OrvaneThemeMode::classic,
                      OrvaneThemeMode::highContrast})
        if (name(mode) == text)
            return mode;
    return OrvaneThemeMode::light;
}

} // namespace OrvaneThemeModeX

namespace OrvaneThemeModeX {

// A mode left out here would be missing from the choices QML gets.
QList<OrvaneThemeMode> all() {
    return {OrvaneThemeMode::light, OrvaneThemeMode::dark, OrvaneThemeMode::classic,
            OrvaneThemeMode::highContrast};
}

QString title(OrvaneThemeMode mode) {
    switch (mode) {
    case OrvaneThemeMode::light:
        return QStringLiteral("Light");
    case OrvaneThemeMode::dark:
        return QStringLiteral("Dark");
    case OrvaneThemeMode::classic:
        return QStringLiteral("Classic");
    case OrvaneThemeMode::highContrast:
        return QStringLiteral("High Contrast");
    }
    // Empty for a value outside the enum, unlike name, since this text is never read back.
    return {};
}

QString subtitle(OrvaneThemeMode mode) {
    switch (mode) {
    case OrvaneThemeMode::light:
        return QStringLiteral("Clean white background");
    case OrvaneThemeMode::dark:
        return QStringLiteral("Dark background, easy on the eyes");
    case OrvaneThemeMode::classic:
        return QStringLiteral("Traditional blue Material style");
    case OrvaneThemeMode::highContrast:
        return QStringLiteral("Maximum contrast for accessibility");
    }
    return {};
}

} // namespace OrvaneThemeModeX
