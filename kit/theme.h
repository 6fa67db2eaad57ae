/*
 * Describes a look as a plain struct and offers the current one to QML as read-only properties.
 * OrvaneThemes::forMode returns a shared constant struct for a mode; OrvaneTheme points at one of
 * them, and its generated getters read through that pointer. When the service's mode changes, the
 * pointer moves and one signal refreshes the bindings. A new field therefore needs a value in
 * theme.cpp (a colourRoles row for a role, otherwise a line in both material3Components and
 * classicComponents) and an ORVANE_THEME_VALUE line of the same name to be visible in QML.
 */
#pragma once

#include "theme_mode.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QVariantList>
#include <qqmlintegration.h>

// Everything one look decides: its colour roles, the component choices built on them and its text
// styles. Plain values, so a look can be checked without a window.
struct OrvaneThemeData {
    // Written by withColours; OrvaneTheme takes its mode and modeName from here, so they always
    // agree with the colours being shown.
    OrvaneThemeMode mode = OrvaneThemeMode::light;
    // True for the dark mode alone; classic and high contrast count as light looks.
    bool dark = false;
    // False for classic alone. High contrast keeps true because it starts from the standard
    // components.
    bool material3 = true;

    // Colour roles
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    // A role with the "on" prefix is the colour for text and icons drawn on the role it names. Use
    // them in pairs: mixing pairs can lose the contrast in some looks.
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    // In classic the two "on" colours are translucent black (87 % and 54 %), so what the eye sees
    // depends on what lies beneath them.
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    // Steps away from surface, growing darker from lowest to highest in light and lighter in dark.
    // In high contrast all five are white, and in classic all but the highest, so a step alone
    // cannot be relied on to separate two areas.
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    // Shadow and scrim are opaque black in every look; whoever draws with them has to apply the
    // opacity.
    QColor outline, outlineVariant, shadow, scrim;
    QColor inverseSurface, onInverseSurface, inversePrimary;

    // Kept apart from surface because classic puts white surfaces on a grey screen; in the other
    // looks the two are equal.
    QColor screenBackground;

    // App bar
    QColor appBarBackground, appBarForeground;
    // Above zero in classic only, where the bar is raised by 4.
    qreal appBarElevation = 0;

    // Cards
    QColor cardColor, cardBorderColor;
    // High contrast swaps the elevation for a border of 1.5, which is why widths are qreal and not
    // int.
    qreal cardElevation = 0, cardRadius = 12, cardBorderWidth = 0;

    // Dividers and icons
    QColor dividerColor, iconColor;
    qreal dividerThickness = 1;

    // Buttons
    QColor filledButtonBackground, filledButtonForeground;
    // Comes from the secondary container in the Material 3 looks and from the primary container in
    // classic.
    QColor tonalButtonBackground, tonalButtonForeground;
    QColor textButtonForeground;
    // Transparent with a width of 0 except in high contrast, which draws a black border of 2.
    QColor buttonBorderColor;
    // The defaults are the standard Material 3 sizes; classic uses a radius of 4, a height of 36
    // and an elevation of 2.
    qreal buttonRadius = 20, buttonHeight = 40, buttonBorderWidth = 0, filledButtonElevation = 0;
    // Separate from labelLarge so that high contrast can enlarge button text without touching
    // other labels.
    QFont buttonLabel, textButtonLabel;

    // Floating action button
    QColor fabBackground, fabForeground;

    // Text fields
    QColor fieldBorderColor, fieldFocusedBorderColor, fieldLabelColor;
    // In every look the focused border is exactly one wider than the normal one, so focus shows
    // even where the colour does not change.
    qreal fieldBorderWidth = 1, fieldFocusedBorderWidth = 2, fieldRadius = 4;
    // Set by high contrast alone.
    bool fieldLabelBold = false;

    // Switches
    QColor switchTrackOn, switchThumbOn, switchTrackOff, switchThumbOff, switchOutlineOff;

    // Dialogs, bottom sheets, transient messages
    QColor dialogBackground, sheetBackground, sheetHandleColor;
    // Classic uses 4 for dialogs and square corners for sheets.
    qreal dialogRadius = 28, sheetRadius = 28;
    // Filled from the inverse roles in every look, so a message contrasts with the screen behind
    // it.
    QColor snackbarBackground, snackbarForeground, snackbarAction;

    // Bottom navigation
    QColor navigationBackground, navigationIndicator, navigationSelected, navigationUnselected;

    // Disabled controls
    QColor disabledForeground, disabledBackground;

    // Text styles; their colour is onSurface (onSurfaceVariant for secondary lines).
    QFont titleLarge, titleMedium, titleSmall, bodyLarge, bodyMedium, bodySmall, labelLarge;
};

// One theme per mode, each built once on first use.
namespace OrvaneThemes {
// The reference stays valid until the program ends, so callers may keep its address and compare
// addresses to tell looks apart. A value outside the enum gives the light look.
const OrvaneThemeData &forMode(OrvaneThemeMode mode);
// The brand navy and the far end of the header gradient, the same in every look.
inline constexpr QRgb brand = 0xFF001A4D;
inline constexpr QRgb brandGradientEnd = 0xFF002E7D;
} // namespace OrvaneThemes

// Declares a read-only property of the current look together with its getter.
#define ORVANE_THEME_VALUE(Type, name)                                                                       \
    Q_PROPERTY(Type name READ name NOTIFY changed)                                                           \
public:                                                                                                      \
    Type name() const {                                                                                      \
        return data->name;                                                                                   \
    }                                                                                                        \
                                                                                                             \
private:

// The current look for QML: every value of the mode that OrvaneThemeService holds, switching (with one
// `changed`) whenever that mode changes.
class OrvaneTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString modeName READ modeName NOTIFY changed)
    // Colour changes of every kit component run over this many milliseconds.
    Q_PROPERTY(int animationDuration READ animationDuration CONSTANT)
    Q_PROPERTY(QColor brand READ brand CONSTANT)
    Q_PROPERTY(QColor brandGradientEnd READ brandGradientEnd CONSTANT)
    // The four looks in the order the appearance sheet lists them: {name, title, subtitle}.
    Q_PROPERTY(QVariantList modeChoices READ modeChoices CONSTANT)

    ORVANE_THEME_VALUE(bool, dark)
    ORVANE_THEME_VALUE(bool, material3)

    ORVANE_THEME_VALUE(QColor, primary)
    ORVANE_THEME_VALUE(QColor, onPrimary)
    ORVANE_THEME_VALUE(QColor, primaryContainer)
    ORVANE_THEME_VALUE(QColor, onPrimaryContainer)
    ORVANE_THEME_VALUE(QColor, secondary)
    ORVANE_THEME_VALUE(QColor, onSecondary)
    ORVANE_THEME_VALUE(QColor, secondaryContainer)
    ORVANE_THEME_VALUE(QColor, onSecondaryContainer)
    ORVANE_THEME_VALUE(QColor, tertiary)
    ORVANE_THEME_VALUE(QColor, onTertiary)
    ORVANE_THEME_VALUE(QColor, tertiaryContainer)
    ORVANE_THEME_VALUE(QColor, onTertiaryContainer)
    ORVANE_THEME_VALUE(QColor, error)
    ORVANE_THEME_VALUE(QColor, onError)
    ORVANE_THEME_VALUE(QColor, errorContainer)
    ORVANE_THEME_VALUE(QColor, onErrorContainer)
    ORVANE_THEME_VALUE(QColor, surface)
    ORVANE_THEME_VALUE(QColor, onSurface)
    ORVANE_THEME_VALUE(QColor, surfaceVariant)
    ORVANE_THEME_VALUE(QColor, onSurfaceVariant)
    ORVANE_THEME_VALUE(QColor, surfaceContainerLowest)
    ORVANE_THEME_VALUE(QColor, surfaceContainerLow)
    ORVANE_THEME_VALUE(QColor, surfaceContainer)
    ORVANE_THEME_VALUE(QColor, surfaceContainerHigh)
    ORVANE_THEME_VALUE(QColor, surfaceContainerHighest)
    ORVANE_THEME_VALUE(QColor, outline)
    ORVANE_THEME_VALUE(QColor, outlineVariant)
    ORVANE_THEME_VALUE(QColor, shadow)
    ORVANE_THEME_VALUE(QColor, scrim)
    ORVANE_THEME_VALUE(QColor, inverseSurface)
    ORVANE_THEME_VALUE(QColor, onInverseSurface)
    ORVANE_THEME_VALUE(QColor, inversePrimary)
    ORVANE_THEME_VALUE(QColor, screenBackground)

    ORVANE_THEME_VALUE(QColor, appBarBackground)
    ORVANE_THEME_VALUE(QColor, appBarForeground)
    ORVANE_THEME_VALUE(qreal, appBarElevation)

    ORVANE_THEME_VALUE(QColor, cardColor)
    ORVANE_THEME_VALUE(QColor, cardBorderColor)
    ORVANE_THEME_VALUE(qreal, cardElevation)
    ORVANE_THEME_VALUE(qreal, cardRadius)
    ORVANE_THEME_VALUE(qreal, cardBorderWidth)

    ORVANE_THEME_VALUE(QColor, dividerColor)
    ORVANE_THEME_VALUE(qreal, dividerThickness)
    ORVANE_THEME_VALUE(QColor, iconColor)

    ORVANE_THEME_VALUE(QColor, filledButtonBackground)
    ORVANE_THEME_VALUE(QColor, filledButtonForeground)
    ORVANE_THEME_VALUE(QColor, tonalButtonBackground)
    ORVANE_THEME_VALUE(QColor, tonalButtonForeground)
    ORVANE_THEME_VALUE(QColor, textButtonForeground)
    ORVANE_THEME_VALUE(QColor, buttonBorderColor)
    ORVANE_THEME_VALUE(qreal, buttonRadius)
    ORVANE_THEME_VALUE(qreal, buttonHeight)
    ORVANE_THEME_VALUE(qreal, buttonBorderWidth)
    ORVANE_THEME_VALUE(qreal, filledButtonElevation)
    ORVANE_THEME_VALUE(QFont, buttonLabel)
    ORVANE_THEME_VALUE(QFont, textButtonLabel)

    ORVANE_THEME_VALUE(QColor, fabBackground)
    ORVANE_THEME_VALUE(QColor, fabForeground)

    ORVANE_THEME_VALUE(QColor, fieldBorderColor)
    ORVANE_THEME_VALUE(QColor, fieldFocusedBorderColor)
    ORVANE_THEME_VALUE(QColor, fieldLabelColor)
    ORVANE_THEME_VALUE(qreal, fieldBorderWidth)
    ORVANE_THEME_VALUE(qreal, fieldFocusedBorderWidth)
    ORVANE_THEME_VALUE(qreal, fieldRadius)
    ORVANE_THEME_VALUE(bool, fieldLabelBold)

    ORVANE_THEME_VALUE(QColor, switchTrackOn)
    ORVANE_THEME_VALUE(QColor, switchThumbOn)
    ORVANE_THEME_VALUE(QColor, switchTrackOff)
    ORVANE_THEME_VALUE(QColor, switchThumbOff)
    ORVANE_THEME_VALUE(QColor, switchOutlineOff)

    ORVANE_THEME_VALUE(QColor, dialogBackground)
    ORVANE_THEME_VALUE(qreal, dialogRadius)
    ORVANE_THEME_VALUE(QColor, sheetBackground)
    ORVANE_THEME_VALUE(QColor, sheetHandleColor)
    ORVANE_THEME_VALUE(qreal, sheetRadius)
    ORVANE_THEME_VALUE(QColor, snackbarBackground)
    ORVANE_THEME_VALUE(QColor, snackbarForeground)
    ORVANE_THEME_VALUE(QColor, snackbarAction)

    ORVANE_THEME_VALUE(QColor, navigationBackground)
    ORVANE_THEME_VALUE(QColor, navigationIndicator)
    ORVANE_THEME_VALUE(QColor, navigationSelected)
    ORVANE_THEME_VALUE(QColor, navigationUnselected)

    ORVANE_THEME_VALUE(QColor, disabledForeground)
    ORVANE_THEME_VALUE(QColor, disabledBackground)

    ORVANE_THEME_VALUE(QFont, titleLarge)
    ORVANE_THEME_VALUE(QFont, titleMedium)
    ORVANE_THEME_VALUE(QFont, titleSmall)
    ORVANE_THEME_VALUE(QFont, bodyLarge)
    ORVANE_THEME_VALUE(QFont, bodyMedium)
    ORVANE_THEME_VALUE(QFont, bodySmall)
    ORVANE_THEME_VALUE(QFont, labelLarge)

public:
    // Reads the service's mode at once and follows it from then on, so it may be created before or
    // after the stored mode is loaded.
    explicit OrvaneTheme(QObject *parent = nullptr);

    // For C++ callers; QML has modeName instead.
    OrvaneThemeMode mode() const { return data->mode; }
    // The same text the service writes to the settings.
    QString modeName() const { return OrvaneThemeModeX::name(data->mode); }
    static int animationDuration() { return 200; }
    // The namespace is needed: inside the class, plain brand means this function and not the
    // constant.
    static QColor brand() { return QColor::fromRgba(OrvaneThemes::brand); }
    static QColor brandGradientEnd() { return QColor::fromRgba(OrvaneThemes::brandGradientEnd); }
    // Static and the same on each call, which is what lets the property be CONSTANT.
    static QVariantList modeChoices();

    // A colour at the given opacity, for states such as pressed and disabled.
    Q_INVOKABLE static QColor withAlpha(const QColor &color, qreal opacity);

signals:
    // The one notifier of all look properties, so each binding on them is evaluated again even if
    // its own value is the same in both looks.
    void changed();

private:
    // Runs on the service's modeChanged and stays silent if the look is the one already shown.
    void follow();
    // Set in the constructor and never null afterwards. It points into the static array inside
    // forMode, so it is not owned and must not be deleted.
    const OrvaneThemeData *data;
};

#undef ORVANE_THEME_VALUE
