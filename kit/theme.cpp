#include "theme.h"

#include "theme_service.h"

#include <QVariantMap>

namespace {

QColor argb(QRgb value) {
    return QColor::fromRgba(value);
}
QColor alpha(QRgb value, qreal opacity) {
    QColor c = QColor::fromRgba(value);
    c.setAlphaF(float(opacity));
    return c;
}
QColor alpha(const QColor &color, qreal opacity) {
    QColor c = color;
    c.setAlphaF(float(opacity));
    return c;
}

QFont font(int pixelSize, int weight) {
    QFont f(QStringLiteral("Roboto"));
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    // Set explicitly so that no control style (such as upper-case button labels) overrides it.
    f.setCapitalization(QFont::MixedCase);
    return f;
}

constexpr QRgb black = 0xFF000000;
constexpr QRgb white = 0xFFFFFFFF;

// The Material 3 type scale.
void material3Type(OrvaneThemeData &t) {
    t.titleLarge = font(22, 400);
    t.titleMedium = font(16, 500);
    t.titleSmall = font(14, 500);
    t.bodyLarge = font(16, 400);
    t.bodyMedium = font(14, 400);
    t.bodySmall = font(12, 400);
    t.labelLarge = font(14, 500);
    t.buttonLabel = t.labelLarge;
    t.textButtonLabel = t.labelLarge;
}

// The standard Material 3 component styles, all derived from the colour roles already set.
void material3Components(OrvaneThemeData &t) {
    t.material3 = true;
    t.screenBackground = t.surface;
    t.appBarBackground = t.surface;
    t.appBarForeground = t.onSurface;
    t.appBarElevation = 0;
    t.cardColor = t.surfaceContainerLow;
    t.cardBorderColor = Qt::transparent;
    t.cardElevation = 1;
    t.cardRadius = 12;
    t.cardBorderWidth = 0;
    t.dividerColor = t.outlineVariant;
    t.dividerThickness = 1;
    t.iconColor = t.onSurfaceVariant;
    t.filledButtonBackground = t.primary;
    t.filledButtonForeground = t.onPrimary;
    t.tonalButtonBackground = t.secondaryContainer;
    t.tonalButtonForeground = t.onSecondaryContainer;
    t.textButtonForeground = t.primary;
    t.buttonBorderColor = Qt::transparent;
    t.buttonRadius = 20;
    t.buttonHeight = 40;
    t.buttonBorderWidth = 0;
    t.filledButtonElevation = 0;
    t.fabBackground = t.primaryContainer;
    t.fabForeground = t.onPrimaryContainer;
    t.fieldBorderColor = t.outline;
    t.fieldFocusedBorderColor = t.primary;
    t.fieldLabelColor = t.onSurfaceVariant;
    t.fieldBorderWidth = 1;
    t.fieldFocusedBorderWidth = 2;
    t.fieldRadius = 4;
    t.fieldLabelBold = false;
    t.switchTrackOn = t.primary;
    t.switchThumbOn = t.onPrimary;
    t.switchTrackOff = t.surfaceContainerHighest;
    t.switchThumbOff = t.outline;
    t.switchOutlineOff = t.outline;
    t.dialogBackground = t.surfaceContainerHigh;
    t.dialogRadius = 28;
    t.sheetBackground = t.surfaceContainerLow;
    t.sheetHandleColor = alpha(t.onSurfaceVariant, 0.4);
    t.sheetRadius = 28;
    t.snackbarBackground = t.inverseSurface;
    t.snackbarForeground = t.onInverseSurface;
    t.snackbarAction = t.inversePrimary;
    t.navigationBackground = t.surfaceContainer;
    t.navigationIndicator = t.secondaryContainer;
    t.navigationSelected = t.onSecondaryContainer;
    t.navigationUnselected = t.onSurfaceVariant;
    t.disabledForeground = alpha(t.onSurface, 0.38);
    t.disabledBackground = alpha(t.onSurface, 0.12);
    material3Type(t);
}

// Tonal-spot scheme of the seed 0xFF001A4D (Material 3 colour utilities, contrast level 0), computed
// once and kept here so that nothing is derived at build or run time.
OrvaneThemeData makeLight() {
    OrvaneThemeData t;
    t.mode = OrvaneThemeMode::light;
    t.dark = false;
    t.primary = argb(0xFF495D92);
    t.onPrimary = argb(0xFFFFFFFF);
    t.primaryContainer = argb(0xFFDAE2FF);
    t.onPrimaryContainer = argb(0xFF314578);
    t.secondary = argb(0xFF585E71);
    t.onSecondary = argb(0xFFFFFFFF);
    t.secondaryContainer = argb(0xFFDDE2F9);
    t.onSecondaryContainer = argb(0xFF404659);
    t.tertiary = argb(0xFF735471);
    t.onTertiary = argb(0xFFFFFFFF);
    t.tertiaryContainer = argb(0xFFFED6F9);
    t.onTertiaryContainer = argb(0xFF5A3D59);
    t.error = argb(0xFFBA1A1A);
    t.onError = argb(0xFFFFFFFF);
    t.errorContainer = argb(0xFFFFDAD6);
    t.onErrorContainer = argb(0xFF93000A);
    t.surface = argb(0xFFFAF8FF);
    t.onSurface = argb(0xFF1A1B21);
    t.surfaceVariant = argb(0xFFE1E2EC);
    t.onSurfaceVariant = argb(0xFF45464F);
    t.surfaceContainerLowest = argb(0xFFFFFFFF);
    t.surfaceContainerLow = argb(0xFFF4F3FA);
    t.surfaceContainer = argb(0xFFEEEDF4);
    t.surfaceContainerHigh = argb(0xFFE8E7EF);
    t.surfaceContainerHighest = argb(0xFFE3E2E9);
    t.outline = argb(0xFF757780);
    t.outlineVariant = argb(0xFFC5C6D0);
    t.shadow = argb(0xFF000000);
    t.scrim = argb(0xFF000000);
    t.inverseSurface = argb(0xFF2F3036);
    t.onInverseSurface = argb(0xFFF1F0F7);
    t.inversePrimary = argb(0xFFB2C5FF);
    material3Components(t);
    return t;
}

// The same seed and rule, dark brightness.
OrvaneThemeData makeDark() {
    OrvaneThemeData t;
    t.mode = OrvaneThemeMode::dark;
    t.dark = true;
    t.primary = argb(0xFFB2C5FF);
    t.onPrimary = argb(0xFF182E60);
    t.primaryContainer = argb(0xFF314578);
    t.onPrimaryContainer = argb(0xFFDAE2FF);
    t.secondary = argb(0xFFC0C6DD);
    t.onSecondary = argb(0xFF2A3042);
    t.secondaryContainer = argb(0xFF404659);
    t.onSecondaryContainer = argb(0xFFDDE2F9);
    t.tertiary = argb(0xFFE1BBDC);
    t.onTertiary = argb(0xFF422741);
    t.tertiaryContainer = argb(0xFF5A3D59);
    t.onTertiaryContainer = argb(0xFFFED6F9);
    t.error = argb(0xFFFFB4AB);
    t.onError = argb(0xFF690005);
    t.errorContainer = argb(0xFF93000A);
    t.onErrorContainer = argb(0xFFFFDAD6);
    t.surface = argb(0xFF121318);
    t.onSurface = argb(0xFFE3E2E9);
    t.surfaceVariant = argb(0xFF45464F);
    t.onSurfaceVariant = argb(0xFFC5C6D0);
    t.surfaceContainerLowest = argb(0xFF0D0E13);
    t.surfaceContainerLow = argb(0xFF1A1B21);
    t.surfaceContainer = argb(0xFF1E1F25);
    t.surfaceContainerHigh = argb(0xFF292A2F);
    t.surfaceContainerHighest = argb(0xFF33343A);
    t.outline = argb(0xFF8F909A);
    t.outlineVariant = argb(0xFF45464F);
    t.shadow = argb(0xFF000000);
    t.scrim = argb(0xFF000000);
    t.inverseSurface = argb(0xFFE3E2E9);
    t.onInverseSurface = argb(0xFF2F3036);
    t.inversePrimary = argb(0xFF495D92);
    material3Components(t);
    return t;
}

// Material 2 look around the brand navy. Roles that generation has no name for take the nearest
// traditional value (black text at 87 %, secondary text at 54 %, dividers at 12 %).
OrvaneThemeData makeClassic() {
    OrvaneThemeData t;
    t.mode = OrvaneThemeMode::classic;
    t.dark = false;
    t.material3 = false;
    t.primary = argb(OrvaneThemes::brand);
    t.onPrimary = argb(white);
    t.primaryContainer = argb(0xFFD6E0F5);
    t.onPrimaryContainer = argb(OrvaneThemes::brand);
    t.secondary = argb(0xFF1565C0);
    t.onSecondary = argb(white);
    t.secondaryContainer = argb(0xFFE3EAF6);
    t.onSecondaryContainer = argb(OrvaneThemes::brand);
    t.tertiary = argb(0xFF00838F);
    t.onTertiary = argb(white);
    t.tertiaryContainer = argb(0xFFD9F2F4);
    t.onTertiaryContainer = argb(0xFF004D55);
    t.error = argb(0xFFB00020);
    t.onError = argb(white);
    t.errorContainer = argb(0xFFFCE4E8);
    t.onErrorContainer = argb(0xFFB00020);
    t.surface = argb(white);
    t.onSurface = argb(0xDD000000);
    t.surfaceVariant = argb(0xFFEEEEEE);
    t.onSurfaceVariant = argb(0x8A000000);
    t.surfaceContainerLowest = argb(white);
    t.surfaceContainerLow = argb(white);
    t.surfaceContainer = argb(white);
    t.surfaceContainerHigh = argb(white);
    t.surfaceContainerHighest = argb(0xFFEEEEEE);
    t.outline = argb(0x61000000);
    t.outlineVariant = argb(0x1F000000);
    t.shadow = argb(black);
    t.scrim = argb(black);
    t.inverseSurface = argb(0xFF323232);
    t.onInverseSurface = argb(white);
    t.inversePrimary = argb(0xFF8FB4FF);

    t.screenBackground = argb(0xFFF5F5F5);
    t.appBarBackground = argb(OrvaneThemes::brand);
    t.appBarForeground = argb(white);
    t.appBarElevation = 4;
    t.cardColor = argb(white);
    t.cardBorderColor = Qt::transparent;
    t.cardElevation = 2;
    t.cardRadius = 4;
    t.cardBorderWidth = 0;
    t.dividerColor = argb(0x1F000000);
    t.dividerThickness = 1;
    t.iconColor = argb(0x8A000000);
    t.filledButtonBackground = argb(OrvaneThemes::brand);
    t.filledButtonForeground = argb(white);
    t.tonalButtonBackground = t.primaryContainer;
    t.tonalButtonForeground = t.onPrimaryContainer;
    t.textButtonForeground = argb(OrvaneThemes::brand);
    t.buttonBorderColor = Qt::transparent;
    t.buttonRadius = 4;
    t.buttonHeight = 36;
    t.buttonBorderWidth = 0;
    t.filledButtonElevation = 2;
    t.fabBackground = argb(OrvaneThemes::brand);
    t.fabForeground = argb(white);
    t.fieldBorderColor = argb(black);
    t.fieldFocusedBorderColor = argb(OrvaneThemes::brand);
    t.fieldLabelColor = argb(0x8A000000);
    t.fieldBorderWidth = 1;
    t.fieldFocusedBorderWidth = 2;
    t.fieldRadius = 4;
    t.fieldLabelBold = false;
    t.switchTrackOn = alpha(OrvaneThemes::brand, 0.5);
    t.switchThumbOn = argb(OrvaneThemes::brand);
    t.switchTrackOff = argb(0x61000000);
    t.switchThumbOff = argb(0xFFFAFAFA);
    t.switchOutlineOff = Qt::transparent;
    t.dialogBackground = argb(white);
    t.dialogRadius = 4;
    t.sheetBackground = argb(white);
    t.sheetHandleColor = argb(0x42000000);
    t.sheetRadius = 0;
    t.snackbarBackground = t.inverseSurface;
    t.snackbarForeground = t.onInverseSurface;
    t.snackbarAction = t.inversePrimary;
    t.navigationBackground = argb(white);
    t.navigationIndicator = Qt::transparent;
    t.navigationSelected = argb(OrvaneThemes::brand);
    t.navigationUnselected = argb(0x8A000000);
    t.disabledForeground = argb(0x61000000);
    t.disabledBackground = argb(0x1F000000);

    // The Material 2 type scale under the names of the current one.
    t.titleLarge = font(20, 500);
    t.titleMedium = font(16, 400);
    t.titleSmall = font(14, 500);
    t.bodyLarge = font(16, 400);
    t.bodyMedium = font(14, 400);
    t.bodySmall = font(12, 400);
    t.labelLarge = font(14, 500);
    t.buttonLabel = t.labelLarge;
    t.textButtonLabel = t.labelLarge;
    return t;
}

// An explicit black-on-white scheme. Roles it leaves unnamed follow the usual fallbacks of a Material 3
// scheme (surface containers = surface, on-surface-variant = on-surface, error container = error).
OrvaneThemeData makeHighContrast() {
    OrvaneThemeData t;
    t.mode = OrvaneThemeMode::highContrast;
    t.dark = false;
    t.primary = argb(black);
    t.onPrimary = argb(white);
    t.primaryContainer = argb(black);
    t.onPrimaryContainer = argb(white);
    t.secondary = argb(black);
    t.onSecondary = argb(white);
    t.secondaryContainer = argb(0xFFE0E0E0);
    t.onSecondaryContainer = argb(black);
    t.tertiary = argb(black);
    t.onTertiary = argb(white);
    t.tertiaryContainer = argb(0xFFE0E0E0);
    t.onTertiaryContainer = argb(black);
    t.error = argb(0xFFB71C1C);
    t.onError = argb(white);
    t.errorContainer = t.error;
    t.onErrorContainer = t.onError;
    t.surface = argb(white);
    t.onSurface = argb(black);
    t.surfaceVariant = t.surface;
    t.onSurfaceVariant = t.onSurface;
    t.surfaceContainerLowest = t.surface;
    t.surfaceContainerLow = t.surface;
    t.surfaceContainer = t.surface;
    t.surfaceContainerHigh = t.surface;
    t.surfaceContainerHighest = t.surface;
    t.outline = argb(black);
    t.outlineVariant = argb(0xFF424242);
    t.shadow = argb(black);
    t.scrim = argb(black);
    t.inverseSurface = argb(black);
    t.onInverseSurface = argb(white);
    t.inversePrimary = argb(white);
    material3Components(t);

    t.screenBackground = argb(white);
    t.appBarBackground = argb(black);
    t.appBarForeground = argb(white);
    t.appBarElevation = 0;
    t.cardElevation = 0;
    t.cardBorderColor = argb(black);
    t.cardBorderWidth = 1.5;
    t.cardRadius = 4;
    t.dividerColor = argb(black);
    t.dividerThickness = 1;
    t.fieldBorderColor = argb(black);
    t.fieldFocusedBorderColor = argb(black);
    t.fieldLabelColor = argb(black);
    t.fieldBorderWidth = 2;
    t.fieldFocusedBorderWidth = 3;
    t.fieldRadius = 4;
    t.fieldLabelBold = true;
    t.filledButtonBackground = argb(black);
    t.filledButtonForeground = argb(white);
    t.buttonRadius = 4;
    t.buttonBorderColor = argb(black);
    t.buttonBorderWidth = 2;
    t.textButtonForeground = argb(black);
    t.fabBackground = argb(black);
    t.fabForeground = argb(white);
    t.iconColor = argb(black);

    t.titleLarge.setWeight(QFont::Bold);
    t.titleMedium.setWeight(QFont::DemiBold);
    t.bodyLarge.setPixelSize(16);
    t.bodyMedium.setPixelSize(14);
    t.buttonLabel = font(15, 700);
    t.textButtonLabel = font(15, 700);
    return t;
}

} // namespace

const OrvaneThemeData &OrvaneThemes::forMode(OrvaneThemeMode mode) {
    switch (mode) {
    case OrvaneThemeMode::light: {
        static const OrvaneThemeData theme = makeLight();
        return theme;
    }
    case OrvaneThemeMode::dark: {
        static const OrvaneThemeData theme = makeDark();
        return theme;
    }
    case OrvaneThemeMode::classic: {
        static const OrvaneThemeData theme = makeClassic();
        return theme;
    }
    case OrvaneThemeMode::highContrast: {
        static const OrvaneThemeData theme = makeHighContrast();
        return theme;
    }
    }
    return forMode(OrvaneThemeMode::light);
}

OrvaneTheme::OrvaneTheme(QObject *parent) : QObject(parent) {
    data = &OrvaneThemes::forMode(OrvaneThemeService::instance()->mode());
    connect(OrvaneThemeService::instance(), &OrvaneThemeService::modeChanged, this, &OrvaneTheme::follow);
}

void OrvaneTheme::follow() {
    const auto *next = &OrvaneThemes::forMode(OrvaneThemeService::instance()->mode());
    if (next == data)
        return;
    data = next;
    emit changed();
}

QVariantList OrvaneTheme::modeChoices() {
    QVariantList choices;
    for (auto mode : OrvaneThemeModeX::all())
        choices.append(QVariantMap{{QStringLiteral("name"), OrvaneThemeModeX::name(mode)},
                                   {QStringLiteral("title"), OrvaneThemeModeX::title(mode)},
                                   {QStringLiteral("subtitle"), OrvaneThemeModeX::subtitle(mode)}});
    return choices;
}

QColor OrvaneTheme::withAlpha(const QColor &color, qreal opacity) {
    return alpha(color, color.alphaF() * opacity);
}
