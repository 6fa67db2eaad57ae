/*
 * Checks the theme service, which holds and stores the current mode, and OrvaneTheme, the object
 * through which QML reads the look. A mode set by setMode() or choose() goes to the service, and a
 * theme object follows it with its changed signal. init() connects the service to a QSettings
 * store and to the writer that saves it, and takes over a stored mode. The service is one instance
 * for the whole process, so it is reset before each test, and tests that store anything must call
 * init() first.
 */
#include "settings/settings_file.h"
#include "settings/settings_table.h"
#include "test_support.h"
#include "theme.h"
#include "theme_service.h"

#include <QFile>
#include <QFont>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Lets the enum be held in a QVariant, which the mode columns of the test tables rely on.
Q_DECLARE_METATYPE(OrvaneThemeMode)

namespace {
// Reads the number as alpha, red, green, blue: 0xFF495D92 is opaque with red 0x49. fromRgba()
// keeps the alpha byte, which the QColor constructor for a QRgb ignores. Returning a QVariant puts
// colours in the same column as numbers and flags.
QVariant rgb(QRgb value) {
    return QColor::fromRgba(value);
}
} // namespace

class ThemeTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // The same instance serves all tests here; what one test sets stays until init() resets it.
    OrvaneThemeService *service = OrvaneThemeService::instance();
    // The store is written the application's way, as at start-up.
    const OrvaneThemeService::Writer write = [](QSettings &file) { return writeSettingsFile(file); };

    // Opens the INI file in the test's folder. The service is handed a bare pointer to the result,
    // so the caller must keep the object alive while modes are chosen.
    std::unique_ptr<QSettings> openPrefs() {
        return std::make_unique<QSettings>(dir.filePath(QStringLiteral("prefs.ini")), QSettings::IniFormat);
    }

private slots:
    // Runs before each test and each data row, giving it an empty folder and the light mode that a
    // reset service starts with.
    void init() {
        dir = {};
        service->resetForTests();
    }

    // The value QML sees for a property of the current look, per mode.
    void valuesPerMode_data() {
        QTest::addColumn<OrvaneThemeMode>("mode");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QVariant>("expected");
        using M = OrvaneThemeMode;
        // One row is one claim: in this mode, this property has this value. The property is given
        // by name, so covering another one takes a single line.
        auto row = [](const char *name, M mode, const char *property, QVariant expected) {
            QTest::newRow(name) << mode << QString::fromLatin1(property) << expected;
        };
        // Material 3 tonal-spot roles of the brand seed.
        row("light primary", M::light, "primary", rgb(0xFF495D92));
        row("light primaryContainer", M::light, "primaryContainer", rgb(0xFFDAE2FF));
        row("light secondaryContainer", M::light, "secondaryContainer", rgb(0xFFDDE2F9));
        // The light screen background further down has this same colour, so screen and surface
        // match.
        row("light surface", M::light, "surface", rgb(0xFFFAF8FF));
        row("light onSurfaceVariant", M::light, "onSurfaceVariant", rgb(0xFF45464F));
        row("light surfaceContainerHigh", M::light, "surfaceContainerHigh", rgb(0xFFE8E7EF));
        row("light inversePrimary", M::light, "inversePrimary", rgb(0xFFB2C5FF));
        row("light background", M::light, "screenBackground", rgb(0xFFFAF8FF));
        row("light card radius", M::light, "cardRadius", 12.0);
        // The same colour as inversePrimary in the light scheme: each of the two schemes uses it
        // on dark ground.
        row("dark primary", M::dark, "primary", rgb(0xFFB2C5FF));
        row("dark onPrimary", M::dark, "onPrimary", rgb(0xFF182E60));
        row("dark error", M::dark, "error", rgb(0xFFFFB4AB));
        row("dark surface", M::dark, "surface", rgb(0xFF121318));
        row("dark onSurface", M::dark, "onSurface", rgb(0xFFE3E2E9));
        row("dark surfaceContainerHighest", M::dark, "surfaceContainerHighest", rgb(0xFF33343A));
        row("dark outline", M::dark, "outline", rgb(0xFF8F909A));
        row("dark is dark", M::dark, "dark", true);
        // Component colours are checked apart from the roles they equal. The filled button has the
        // dark primary here, and the snackbar below has the dark onSurface, which makes it a light
        // bar on a dark screen.
        row("dark filled button", M::dark, "filledButtonBackground", rgb(0xFFB2C5FF));
        row("dark snackbar", M::dark, "snackbarBackground", rgb(0xFFE3E2E9));
        // Material 2 around the brand navy.
        row("classic primary", M::classic, "primary", rgb(0xFF001A4D));
        row("classic background", M::classic, "screenBackground", rgb(0xFFF5F5F5));
        // Tells QML to use the older style; the elevations and the radius of 4 below go with it,
        // against a card radius of 12 in light mode.
        row("classic material 2", M::classic, "material3", false);
        row("classic app bar", M::classic, "appBarBackground", rgb(0xFF001A4D));
        row("classic app bar text", M::classic, "appBarForeground", rgb(0xFFFFFFFF));
        row("classic app bar elevation", M::classic, "appBarElevation", 4.0);
        row("classic card elevation", M::classic, "cardElevation", 2.0);
        row("classic card radius", M::classic, "cardRadius", 4.0);
        // Raised buttons are read through the filled button properties, so the name of the
        // property is the same in each mode.
        row("classic raised button", M::classic, "filledButtonBackground", rgb(0xFF001A4D));
        row("classic raised button text", M::classic, "filledButtonForeground", rgb(0xFFFFFFFF));
        row("classic button radius", M::classic, "buttonRadius", 4.0);
        row("classic fab", M::classic, "fabBackground", rgb(0xFF001A4D));
        row("classic fab icon", M::classic, "fabForeground", rgb(0xFFFFFFFF));
        row("classic field border", M::classic, "fieldBorderColor", rgb(0xFF000000));
        row("classic field border width", M::classic, "fieldBorderWidth", 1.0);
        row("classic field radius", M::classic, "fieldRadius", 4.0);
        // The explicit high-contrast scheme, role by role.
        row("hc primary", M::highContrast, "primary", rgb(0xFF000000));
        row("hc onPrimary", M::highContrast, "onPrimary", rgb(0xFFFFFFFF));
        // The container is as black as primary itself, so its text must be white. The secondary
        // and tertiary containers are light grey with black text instead.
        row("hc primaryContainer", M::highContrast, "primaryContainer", rgb(0xFF000000));
        row("hc onPrimaryContainer", M::highContrast, "onPrimaryContainer", rgb(0xFFFFFFFF));
        row("hc secondary", M::highContrast, "secondary", rgb(0xFF000000));
        row("hc onSecondary", M::highContrast, "onSecondary", rgb(0xFFFFFFFF));
        row("hc secondaryContainer", M::highContrast, "secondaryContainer", rgb(0xFFE0E0E0));
        row("hc onSecondaryContainer", M::highContrast, "onSecondaryContainer", rgb(0xFF000000));
        row("hc tertiary", M::highContrast, "tertiary", rgb(0xFF000000));
        row("hc onTertiary", M::highContrast, "onTertiary", rgb(0xFFFFFFFF));
        row("hc tertiaryContainer", M::highContrast, "tertiaryContainer", rgb(0xFFE0E0E0));
        row("hc onTertiaryContainer", M::highContrast, "onTertiaryContainer", rgb(0xFF000000));
        // The one colour in this scheme's rows that is not black, white or grey.
        row("hc error", M::highContrast, "error", rgb(0xFFB71C1C));
        row("hc onError", M::highContrast, "onError", rgb(0xFFFFFFFF));
        row("hc surface", M::highContrast, "surface", rgb(0xFFFFFFFF));
        row("hc onSurface", M::highContrast, "onSurface", rgb(0xFF000000));
        row("hc outline", M::highContrast, "outline", rgb(0xFF000000));
        // A dark grey, where the plain outline is black; dividers below are checked as black and
        // do not take this value.
        row("hc outlineVariant", M::highContrast, "outlineVariant", rgb(0xFF424242));
        row("hc inverseSurface", M::highContrast, "inverseSurface", rgb(0xFF000000));
        row("hc onInverseSurface", M::highContrast, "onInverseSurface", rgb(0xFFFFFFFF));
        // Has to be white, since inverseSurface is black and the black primary would vanish on it.
        row("hc inversePrimary", M::highContrast, "inversePrimary", rgb(0xFFFFFFFF));
        row("hc background", M::highContrast, "screenBackground", rgb(0xFFFFFFFF));
        // High-contrast component choices.
        row("hc app bar", M::highContrast, "appBarBackground", rgb(0xFF000000));
        row("hc app bar text", M::highContrast, "appBarForeground", rgb(0xFFFFFFFF));
        row("hc app bar elevation", M::highContrast, "appBarElevation", 0.0);
        // With no elevation there is no shadow to set a card off, so a black border of 1.5 marks
        // its edge.
        row("hc card elevation", M::highContrast, "cardElevation", 0.0);
        row("hc card border", M::highContrast, "cardBorderColor", rgb(0xFF000000));
        row("hc card border width", M::highContrast, "cardBorderWidth", 1.5);
        row("hc card radius", M::highContrast, "cardRadius", 4.0);
        row("hc divider", M::highContrast, "dividerColor", rgb(0xFF000000));
        row("hc divider thickness", M::highContrast, "dividerThickness", 1.0);
        row("hc field border", M::highContrast, "fieldBorderColor", rgb(0xFF000000));
        row("hc field border width", M::highContrast, "fieldBorderWidth", 2.0);
        // Focus shows in the width, which goes from 2 to 3.
        row("hc focused field border width", M::highContrast, "fieldFocusedBorderWidth", 3.0);
        row("hc field radius", M::highContrast, "fieldRadius", 4.0);
        row("hc field label bold", M::highContrast, "fieldLabelBold", true);
        row("hc raised button", M::highContrast, "filledButtonBackground", rgb(0xFF000000));
        row("hc raised button text", M::highContrast, "filledButtonForeground", rgb(0xFFFFFFFF));
        row("hc button radius", M::highContrast, "buttonRadius", 4.0);
        row("hc button border", M::highContrast, "buttonBorderColor", rgb(0xFF000000));
        row("hc button border width", M::highContrast, "buttonBorderWidth", 2.0);
        row("hc text button", M::highContrast, "textButtonForeground", rgb(0xFF000000));
        row("hc fab", M::highContrast, "fabBackground", rgb(0xFF000000));
        row("hc fab icon", M::highContrast, "fabForeground", rgb(0xFFFFFFFF));
        row("hc icons", M::highContrast, "iconColor", rgb(0xFF000000));
    }
    void valuesPerMode() {
        QFETCH(OrvaneThemeMode, mode);
        QFETCH(QString, property);
        QFETCH(QVariant, expected);
        // Created before the mode is set, so the value read below has to come from following the
        // service and not from construction.
        OrvaneTheme theme;
        waitFor(service->setMode(mode));
        // Reads by name through the meta-object, as QML does. An unknown name gives an invalid
        // QVariant, which the next check reports with the name.
        const QVariant actual = theme.property(property.toLatin1().constData());
        QVERIFY2(actual.isValid(), qPrintable(property));
        // Colours are compared as 8-bit RGBA. QColor's own equality also looks at the colour model
        // and finer channel values, so two colours that look the same could differ.
        if (expected.metaType() == QMetaType::fromType<QColor>())
            QCOMPARE(actual.value<QColor>().rgba(), expected.value<QColor>().rgba());
        else
            QCOMPARE(actual, expected);
    }

    void textStyles_data() {
        QTest::addColumn<OrvaneThemeMode>("mode");
        QTest::addColumn<QString>("property");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<int>("weight");
        using M = OrvaneThemeMode;
        // Weights are on the scale where 400 is normal and 700 bold. The large title has 22 pixels
        // in both high contrast and light, and differs in weight alone: 700 against 400.
        QTest::newRow("hc large title") << M::highContrast << "titleLarge" << 22 << 700;
        QTest::newRow("hc medium title") << M::highContrast << "titleMedium" << 16 << 600;
        QTest::newRow("hc large body") << M::highContrast << "bodyLarge" << 16 << 400;
        QTest::newRow("hc medium body") << M::highContrast << "bodyMedium" << 14 << 400;
        QTest::newRow("hc raised button label") << M::highContrast << "buttonLabel" << 15 << 700;
        QTest::newRow("hc text button label") << M::highContrast << "textButtonLabel" << 15 << 700;
        QTest::newRow("light large title") << M::light << "titleLarge" << 22 << 400;
        QTest::newRow("light button label") << M::light << "buttonLabel" << 14 << 500;
        QTest::newRow("classic large title") << M::classic << "titleLarge" << 20 << 500;
    }
    void textStyles() {
        QFETCH(OrvaneThemeMode, mode);
        QFETCH(QString, property);
        QFETCH(int, pixelSize);
        QFETCH(int, weight);
        OrvaneTheme theme;
        waitFor(service->setMode(mode));
        // A font is fetched by name like the other values. pixelSize() is -1 for a font sized in
        // points, so the styles must set their size in pixels.
        const auto font = theme.property(property.toLatin1().constData()).value<QFont>();
        QCOMPARE(font.pixelSize(), pixelSize);
        QCOMPARE(int(font.weight()), weight);
    }

    void themeFollowsTheServiceWithOneNotification() {
        OrvaneTheme theme;
        // Light is the mode after a reset, so the change to dark below is a real one.
        QCOMPARE(theme.modeName(), QStringLiteral("light"));
        QSignalSpy changed(&theme, &OrvaneTheme::changed);
        waitFor(service->setMode(OrvaneThemeMode::dark));
        // A mode change alters many properties but must give a single signal. The count runs on,
        // so it is 2 after the second change.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(theme.surface().rgba(), QColor::fromRgba(0xFF121318).rgba());
        waitFor(service->setMode(OrvaneThemeMode::classic));
        QCOMPARE(changed.size(), 2);
        QCOMPARE(theme.modeName(), QStringLiteral("classic"));
    }

    void storedModeIsRestored_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("highContrast") << "highContrast"
                                      << "highContrast";
        // A name in the wrong case is not corrected but treated as unknown, and unknown names give
        // light.
        QTest::newRow("other case gives light") << "HighContrast"
                                                << "light";
        QTest::newRow("classic") << "classic"
                                 << "classic";
        QTest::newRow("a later version's name") << "sepia"
                                                << "light";
    }
    void storedModeIsRestored() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        auto prefs = openPrefs();
        prefs->setValue(OrvaneThemeService::prefsKey, stored);
        // Moves away from light first. Otherwise the rows that expect light would pass even if
        // init() ignored the stored value.
        waitFor(service->setMode(OrvaneThemeMode::dark));
        OrvaneTheme theme;
        waitFor(service->init(prefs.get(), write));
        QCOMPARE(theme.modeName(), shown);
    }

    // The application's table of settings names the key the kit writes, so that no setting takes it.
    void modeKeyIsTheTables() { QCOMPARE(OrvaneThemeService::prefsKey, Settings::themeMode.key()); }

    // An empty store differs from an unknown name: the current mode stays instead of falling back
    // to light. The last check shows that init() does not write the mode by itself.
    void nothingStoredKeepsTheCurrentMode() {
        auto prefs = openPrefs();
        waitFor(service->setMode(OrvaneThemeMode::classic));
        waitFor(service->init(prefs.get(), write));
        QCOMPARE(service->mode(), OrvaneThemeMode::classic);
        QVERIFY(!prefs->contains(OrvaneThemeService::prefsKey));
    }

    void choosingTheCurrentModeStoresItAgainAndChangesNothing() {
        auto prefs = openPrefs();
        waitFor(service->init(prefs.get(), write));
        service->choose(QStringLiteral("classic"));
        // Removing the key makes its return proof that the second choice was written, though the
        // mode did not change.
        prefs->remove(OrvaneThemeService::prefsKey);
        OrvaneTheme theme;
        // Both spies are attached after the first choice, which did change the mode, so they
        // should count nothing.
        QSignalSpy modeChanged(service, &OrvaneThemeService::modeChanged);
        QSignalSpy themeChanged(&theme, &OrvaneTheme::changed);
        service->choose(QStringLiteral("classic"));
        QCOMPARE(prefs->value(OrvaneThemeService::prefsKey).toString(), QStringLiteral("classic"));
        QCOMPARE(modeChanged.size(), 0);
        QCOMPARE(themeChanged.size(), 0);
    }

    void twoRapidChoicesLeaveTheLastShownAndStored() {
        auto prefs = openPrefs();
        waitFor(service->init(prefs.get(), write));
        OrvaneTheme theme;
        service->choose(QStringLiteral("dark"));
        // Follows without a turn of the event loop in between, and the checks come straight after.
        // Both choices must therefore take effect in order, before choose() returns.
        service->choose(QStringLiteral("highContrast"));
        QCOMPARE(theme.modeName(), QStringLiteral("highContrast"));
        QCOMPARE(theme.primary().rgba(), QColor::fromRgba(0xFF000000).rgba());
        prefs->sync();
        QSettings reread(prefs->fileName(), QSettings::IniFormat);
        QCOMPARE(reread.value(OrvaneThemeService::prefsKey).toString(), QStringLiteral("highContrast"));
    }

    // A choice is on disk as soon as it is made; one that cannot be stored says where and why.
    void choiceReachesTheDisk_data() {
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("stored") << false;
        QTest::newRow("read-only folder") << true;
    }
    void choiceReachesTheDisk() {
        QFETCH(bool, readOnly);
        auto prefs = openPrefs();
        // Puts the file on disk while the folder is still writable, so that it can be opened below
        // in the read-only row as well.
        prefs->setValue(QStringLiteral("other"), 1);
        prefs->sync();
        waitFor(service->init(prefs.get(), write));
        if (readOnly && !makeUndeletable(dir.path()))
            QSKIP("cannot make a read-only folder here");
        QSignalSpy failed(service, &OrvaneThemeService::saveFailed);
        // choose() reports a failed save by the saveFailed signal, whereas the task from setMode()
        // further down throws. Both ways are tested on the same folder.
        service->choose(QStringLiteral("classic"));
        // Read as bytes: another QSettings on the same file would share the unsaved state.
        QFile file(prefs->fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Read now because setMode() below would overwrite the stored classic with dark.
        const QByteArray stored = file.readAll();
        bool threw = false;
        try {
            runTask(service->setMode(OrvaneThemeMode::dark));
        } catch (const std::runtime_error &) {
            threw = true;
        }
        // Holds in both rows: a mode that could not be saved is still the one in use.
        QCOMPARE(service->mode(), OrvaneThemeMode::dark);
        if (readOnly) {
            restoreDeletable(dir.path());
            // Writable again: the next choice is stored.
            runTask(service->setMode(OrvaneThemeMode::light));
        }
        QCOMPARE(threw, readOnly);
        // Two saves fail in the read-only row, but the count is 1: the one from setMode() is
        // thrown and not signalled as well.
        QCOMPARE(failed.size(), readOnly ? 1 : 0);
        if (readOnly) {
            const QString message = failed.first().first().toString();
            // The message must give the full path, then a colon and a space, with the reason to
            // follow.
            QVERIFY2(message.contains(prefs->fileName() + QStringLiteral(": ")), qPrintable(message));
        } else {
            // Spells out key and value as they stand in the INI file, so a renamed key shows up
            // here.
            QVERIFY(stored.contains("orvane_theme_mode=classic"));
        }
    }

    void appearanceChoicesInOrder() {
        const QVariantList choices = OrvaneTheme::modeChoices();
        // Lists name, title and subtitle in the order in which the choices are offered. The first
        // entry is the name that choose() takes and the store holds, so it is not free text like
        // the other two.
        const QList<QStringList> expected = {
            {"light", "Light", "Clean white background"},
            {"dark", "Dark", "Dark background, easy on the eyes"},
            {"classic", "Classic", "Traditional blue Material style"},
            {"highContrast", "High Contrast", "Maximum contrast for accessibility"},
        };
        // Checked before the loop, which indexes both lists by the expected size.
        QCOMPARE(choices.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            const auto choice = choices[i].toMap();
            QCOMPARE(choice.value("name").toString(), expected[i][0]);
            QCOMPARE(choice.value("title").toString(), expected[i][1]);
            QCOMPARE(choice.value("subtitle").toString(), expected[i][2]);
        }
    }
};

// Colours and fonts are compared as plain values and no window is opened, so a core application
// will do.
QTEST_GUILESS_MAIN(ThemeTest)
#include "test_theme.moc"
