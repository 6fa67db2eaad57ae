/*
 * Builds the four looks and serves the current one to QML. For each mode, make fills the colour
 * roles first and then runs the component functions, which copy those roles into widget colours
 * and add sizes and fonts; run the other way round, they would copy unset colours. forMode does
 * this once and keeps the results for the life of the program, so a look can be recognised by its
 * address. OrvaneTheme starts on the service's mode and, on modeChanged, moves its pointer to
 * another look and emits changed.
 */
#include "theme.h"

#include "theme_service.h"

#include <QVariantMap>
#include <array>

namespace {

// Keeps the top byte as alpha. The QColor constructor that takes a QRgb would make the colour
// opaque, turning 0x8A000000 (54 % black) into solid black.
QColor argb(QRgb value) {
    return QColor::fromRgba(value);
}
// The opacity replaces the alpha in the value and does not scale it: alpha(brand, 0.5) is
// half-transparent navy although brand itself starts with FF.
QColor alpha(QRgb value, qreal opacity) {
    QColor c = QColor::fromRgba(value);
    c.setAlphaF(float(opacity));
    return c;
}
// Also replaces the alpha, so a translucent colour loses the one it had; withAlpha multiplies the
// two before it calls this.
QColor alpha(const QColor &color, qreal opacity) {
    QColor c = color;
    c.setAlphaF(float(opacity));
    return c;
}

// Sizes are pixels, not points. Weights use the scale where 400 is normal, 500 medium and 700
// bold. Where Roboto is not available, Qt's font matching picks another family.
QFont font(int pixelSize, int weight) {
    QFont f(QStringLiteral("Roboto"));
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    // Set explicitly so that no control style (such as upper-case button labels) overrides it.
    f.setCapitalization(QFont::MixedCase);
    return f;
}

// Packed as 0xAARRGGBB, alpha first: a literal with fewer than eight digits would have an alpha of
// zero and be invisible.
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
    // A copy, not a link: a look that later changes labelLarge must change the two button fonts as
    // well, and the other way round.
    t.buttonLabel = t.labelLarge;
    t.textButtonLabel = t.labelLarge;
}

// The standard Material 3 component styles, all derived from the colour roles already set.
void material3Components(OrvaneThemeData &t) {
    // Used as it stands by light and dark, and as the starting point of high contrast. Every value
    // below is written here so that no look depends on the defaults in the struct.
    t.material3 = true;
    // Screen and app bar share one colour and the bar has no elevation, so nothing marks the edge
    // between them in light and dark.
    t.screenBackground = t.surface;
    t.appBarBackground = t.surface;
    t.appBarForeground = t.onSurface;
    t.appBarElevation = 0;
    // One step away from the screen colour; in light that is 0xFFF4F3FA on 0xFFFAF8FF, a small
    // difference that the elevation of 1 adds to.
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
    // Half the button height of 40, which gives fully rounded ends. Change the two together to
    // keep that shape.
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
    // An off switch is a filled track whose thumb and outline share one colour, while an on switch
    // is told apart by the primary colour.
    t.switchTrackOff = t.surfaceContainerHighest;
    t.switchThumbOff = t.outline;
    t.switchOutlineOff = t.outline;
    t.dialogBackground = t.surfaceContainerHigh;
    t.dialogRadius = 28;
    t.sheetBackground = t.surfaceContainerLow;
    // The same hue as secondary text at 40 %, so the handle lets the sheet's own colour through.
    t.sheetHandleColor = alpha(t.onSurfaceVariant, 0.4);
    t.sheetRadius = 28;
    // Inverse roles make the message stand out from the screen: dark 0xFF2F3036 in the light look,
    // pale 0xFFE3E2E9 in the dark one.
    t.snackbarBackground = t.inverseSurface;
    t.snackbarForeground = t.onInverseSurface;
    t.snackbarAction = t.inversePrimary;
    t.navigationBackground = t.surfaceContainer;
    t.navigationIndicator = t.secondaryContainer;
    t.navigationSelected = t.onSecondaryContainer;
    t.navigationUnselected = t.onSurfaceVariant;
    // Derived from onSurface, so disabled controls are faded dark in the light look and faded pale
    // in the dark one without a case for each.
    t.disabledForeground = alpha(t.onSurface, 0.38);
    t.disabledBackground = alpha(t.onSurface, 0.12);
    // The fonts do not depend on the colours, but they must be set before highContrastComponents
    // goes on to adjust their weights.
    material3Type(t);
}

// The colour roles of every look: one row a role, one column a mode, in the order of OrvaneThemeMode.
// Light and dark are the tonal-spot scheme of the seed 0xFF001A4D (Material 3 colour utilities, contrast
// level 0), computed once and kept here so that nothing is derived at build or run time. Classic is the
// Material 2 look around the brand navy: roles that generation has no name for take the nearest
// traditional value (black text at 87 %, secondary text at 54 %, dividers at 12 %). High contrast is an
// explicit black-on-white scheme; roles it leaves unnamed follow the usual fallbacks of a Material 3
// scheme (surface containers = surface, on-surface-variant = on-surface, error container = error).
struct ColourRole {
    // A pointer to a member, so one loop can fill every role. A role without a row would stay an
    // invalid QColor.
    QColor OrvaneThemeData::*role;
    std::array<QRgb, 4> byMode;
};

// The enum value is the column index in byMode. Reordering the modes without moving the columns
// would give a mode another look's colours, so the build stops here instead.
static_assert(int(OrvaneThemeMode::light) == 0 && int(OrvaneThemeMode::dark) == 1 &&
              int(OrvaneThemeMode::classic) == 2 && int(OrvaneThemeMode::highContrast) == 3);

constexpr QRgb brand = OrvaneThemes::brand;

// clang-format off
constexpr ColourRole colourRoles[] = {
    //                                            light       dark        classic     high contrast
    {&OrvaneThemeData::primary,                  {0xFF495D92, 0xFFB2C5FF, brand,      black}},
    {&OrvaneThemeData::onPrimary,                {0xFFFFFFFF, 0xFF182E60, white,      white}},
    {&OrvaneThemeData::primaryContainer,         {0xFFDAE2FF, 0xFF314578, 0xFFD6E0F5, black}},
    {&OrvaneThemeData::onPrimaryContainer,       {0xFF314578, 0xFFDAE2FF, brand,      white}},
    {&OrvaneThemeData::secondary,                {0xFF585E71, 0xFFC0C6DD, 0xFF1565C0, black}},
    {&OrvaneThemeData::onSecondary,              {0xFFFFFFFF, 0xFF2A3042, white,      white}},
    {&OrvaneThemeData::secondaryContainer,       {0xFFDDE2F9, 0xFF404659, 0xFFE3EAF6, 0xFFE0E0E0}},
    {&OrvaneThemeData::onSecondaryContainer,     {0xFF404659, 0xFFDDE2F9, brand,      black}},
    {&OrvaneThemeData::tertiary,                 {0xFF735471, 0xFFE1BBDC, 0xFF00838F, black}},
    {&OrvaneThemeData::onTertiary,               {0xFFFFFFFF, 0xFF422741, white,      white}},
    {&OrvaneThemeData::tertiaryContainer,        {0xFFFED6F9, 0xFF5A3D59, 0xFFD9F2F4, 0xFFE0E0E0}},
    {&OrvaneThemeData::onTertiaryContainer,      {0xFF5A3D59, 0xFFFED6F9, 0xFF004D55, black}},
    {&OrvaneThemeData::error,                    {0xFFBA1A1A, 0xFFFFB4AB, 0xFFB00020, 0xFFB71C1C}},
    {&OrvaneThemeData::onError,                  {0xFFFFFFFF, 0xFF690005, white,      white}},
    {&OrvaneThemeData::errorContainer,           {0xFFFFDAD6, 0xFF93000A, 0xFFFCE4E8, 0xFFB71C1C}},
    {&OrvaneThemeData::onErrorContainer,         {0xFF93000A, 0xFFFFDAD6, 0xFFB00020, white}},
    {&OrvaneThemeData::surface,                  {0xFFFAF8FF, 0xFF121318, white,      white}},
    {&OrvaneThemeData::onSurface,                {0xFF1A1B21, 0xFFE3E2E9, 0xDD000000, black}},
    {&OrvaneThemeData::surfaceVariant,           {0xFFE1E2EC, 0xFF45464F, 0xFFEEEEEE, white}},
    {&OrvaneThemeData::onSurfaceVariant,         {0xFF45464F, 0xFFC5C6D0, 0x8A000000, black}},
    {&OrvaneThemeData::surfaceContainerLowest,   {0xFFFFFFFF, 0xFF0D0E13, white,      white}},
    {&OrvaneThemeData::surfaceContainerLow,      {0xFFF4F3FA, 0xFF1A1B21, white,      white}},
    {&OrvaneThemeData::surfaceContainer,         {0xFFEEEDF4, 0xFF1E1F25, white,      white}},
    {&OrvaneThemeData::surfaceContainerHigh,     {0xFFE8E7EF, 0xFF292A2F, white,      white}},
    {&OrvaneThemeData::surfaceContainerHighest,  {0xFFE3E2E9, 0xFF33343A, 0xFFEEEEEE, white}},
    {&OrvaneThemeData::outline,                  {0xFF757780, 0xFF8F909A, 0x61000000, black}},
    {&OrvaneThemeData::outlineVariant,           {0xFFC5C6D0, 0xFF45464F, 0x1F000000, 0xFF424242}},
    {&OrvaneThemeData::shadow,                   {0xFF000000, 0xFF000000, black,      black}},
    {&OrvaneThemeData::scrim,                    {0xFF000000, 0xFF000000, black,      black}},
    {&OrvaneThemeData::inverseSurface,           {0xFF2F3036, 0xFFE3E2E9, 0xFF323232, black}},
    {&OrvaneThemeData::onInverseSurface,         {0xFFF1F0F7, 0xFF2F3036, white,      white}},
    {&OrvaneThemeData::inversePrimary,           {0xFFB2C5FF, 0xFF495D92, 0xFF8FB4FF, white}},
};
// clang-format on

OrvaneThemeData withColours(OrvaneThemeMode mode) {
    // Needs a mode from 0 to 3, since it indexes byMode without a check; forMode gets here only
    // with the four named modes. For classic the index is 2, so primary becomes brand and
    // onSurface becomes 0xDD000000.
    OrvaneThemeData t;
    t.mode = mode;
    t.dark = mode == OrvaneThemeMode::dark;
    for (const ColourRole &row : colourRoles)
        t.*row.role = argb(row.byMode[size_t(mode)]);
    return t;
}

// The Material 2 components and type scale, on the classic colours.
void classicComponents(OrvaneThemeData &t) {
    // Sets the same component fields as material3Components, which is not run for this look. A
    // component field added there needs a value here too, or classic keeps the struct's default.
    t.material3 = false;
    // Light grey rather than the white surface role, so that white cards, sheets and bars show
    // against it.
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
    // Taken from the primary container pair, where the Material 3 looks use the secondary one:
    // navy text on 0xFFD6E0F5.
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
    // The track is the thumb's navy at half opacity, so the thumb stays the stronger of the two.
    t.switchTrackOn = alpha(OrvaneThemes::brand, 0.5);
    t.switchThumbOn = argb(OrvaneThemes::brand);
    // Alpha 0x61 is 97 of 255, or 38 %. The track is already visible that way, and the thumb gets
    // no outline.
    t.switchTrackOff = argb(0x61000000);
    t.switchThumbOff = argb(0xFFFAFAFA);
    t.switchOutlineOff = Qt::transparent;
    t.dialogBackground = argb(white);
    t.dialogRadius = 4;
    t.sheetBackground = argb(white);
    // Alpha 0x42 is 66 of 255, about 26 % black.
    t.sheetHandleColor = argb(0x42000000);
    t.sheetRadius = 0;
    t.snackbarBackground = t.inverseSurface;
    t.snackbarForeground = t.onInverseSurface;
    t.snackbarAction = t.inversePrimary;
    t.navigationBackground = argb(white);
    t.navigationIndicator = Qt::transparent;
    t.navigationSelected = argb(OrvaneThemes::brand);
    t.navigationUnselected = argb(0x8A000000);
    // Black at 38 % and 12 %, the same opacities as in material3Components but on pure black,
    // because onSurface is itself translucent in this look.
    t.disabledForeground = argb(0x61000000);
    t.disabledBackground = argb(0x1F000000);

    // The Material 2 type scale under the names of the current one.
    t.titleLarge = font(20, 500);
    // Weight 400 here against 500 in the Material 3 scale; titleLarge differs as well, with 20 px
    // at 500 instead of 22 px at 400.
    t.titleMedium = font(16, 400);
    t.titleSmall = font(14, 500);
    t.bodyLarge = font(16, 400);
    t.bodyMedium = font(14, 400);
    t.bodySmall = font(12, 400);
    t.labelLarge = font(14, 500);
    t.buttonLabel = t.labelLarge;
    t.textButtonLabel = t.labelLarge;
}

// The standard components, then thicker borders, black bars and buttons and bolder labels.
void highContrastComponents(OrvaneThemeData &t) {
    // Must come first: it writes every component field and would undo the changes below. What is
    // not changed below stays standard, such as the button height of 40 and the dialog radius of
    // 28.
    material3Components(t);

    t.screenBackground = argb(white);
    t.appBarBackground = argb(black);
    t.appBarForeground = argb(white);
    t.appBarElevation = 0;
    // Cards are white on a white screen and cast no shadow, so the black border is the only thing
    // that sets them apart.
    t.cardElevation = 0;
    t.cardBorderColor = argb(black);
    t.cardBorderWidth = 1.5;
    t.cardRadius = 4;
    t.dividerColor = argb(black);
    t.dividerThickness = 1;
    t.fieldBorderColor = argb(black);
    t.fieldFocusedBorderColor = argb(black);
    t.fieldLabelColor = argb(black);
    // One more than the standard 1 and 2, so a focused field is still told from an unfocused one
    // by thickness; the colour is black in both states.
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

    // Only the weight changes; the size stays at the 22 px set by material3Type.
    t.titleLarge.setWeight(QFont::Bold);
    t.titleMedium.setWeight(QFont::DemiBold);
    t.bodyLarge.setPixelSize(16);
    t.bodyMedium.setPixelSize(14);
    // One pixel larger and bold, against 14 px at 500. labelLarge is left alone, so only buttons
    // change.
    t.buttonLabel = font(15, 700);
    t.textButtonLabel = font(15, 700);
}

OrvaneThemeData make(OrvaneThemeMode mode) {
    OrvaneThemeData t = withColours(mode);
    // No default branch, so a compiler that warns about unhandled enumerators can point here when
    // a mode is added.
    switch (mode) {
    case OrvaneThemeMode::classic:
        classicComponents(t);
        break;
    case OrvaneThemeMode::highContrast:
        highContrastComponents(t);
        break;
    case OrvaneThemeMode::light:
    case OrvaneThemeMode::dark:
        material3Components(t);
        break;
    }
    return t;
}

} // namespace

const OrvaneThemeData &OrvaneThemes::forMode(OrvaneThemeMode mode) {
    // Built on the first call, and the language makes that initialisation thread-safe. The order
    // must match the enum, because the mode is used as the index.
    static const std::array<OrvaneThemeData, 4> themes = {
        make(OrvaneThemeMode::light), make(OrvaneThemeMode::dark), make(OrvaneThemeMode::classic),
        make(OrvaneThemeMode::highContrast)};
    // A negative value wraps to a huge index, so one comparison catches both ends and any unknown
    // mode gets the light look.
    const auto index = size_t(mode);
    return index < themes.size() ? themes[index] : themes[0];
}

OrvaneTheme::OrvaneTheme(QObject *parent) : QObject(parent) {
    // Set before anything can read a property, because the getters follow this pointer without a
    // check.
    data = &OrvaneThemes::forMode(OrvaneThemeService::instance()->mode());
    connect(OrvaneThemeService::instance(), &OrvaneThemeService::modeChanged, this, &OrvaneTheme::follow);
}

void OrvaneTheme::follow() {
    const auto *next = &OrvaneThemes::forMode(OrvaneThemeService::instance()->mode());
    // The same address means the same look, so bindings are not evaluated again for nothing.
    if (next == data)
        return;
    // Moved before the signal: bindings read the getters as soon as it arrives and would otherwise
    // see the old look.
    data = next;
    emit changed();
}

// Each entry's name is the text OrvaneThemeModeX::fromPrefs understands, so QML can hand it back
// to choose the mode; title and subtitle are only for display.
QVariantList OrvaneTheme::modeChoices() {
    QVariantList choices;
    for (auto mode : OrvaneThemeModeX::all())
        choices.append(QVariantMap{{QStringLiteral("name"), OrvaneThemeModeX::name(mode)},
                                   {QStringLiteral("title"), OrvaneThemeModeX::title(mode)},
                                   {QStringLiteral("subtitle"), OrvaneThemeModeX::subtitle(mode)}});
    return choices;
}

// Scales the alpha the colour already has: 54 % black at an opacity of 0.5 becomes 27 % black,
// where setting 0.5 directly would leave it nearly as strong as before.
QColor OrvaneTheme::withAlpha(const QColor &color, qreal opacity) {
    return alpha(color, color.alphaF() * opacity);
}
