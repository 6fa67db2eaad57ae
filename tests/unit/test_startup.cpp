#include "startup.h"
#include "test_support.h"
#include "theme_service.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

class StartupTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    std::unique_ptr<AppState> start() {
        return runTask(startApplication({dir.path(), SecretStore::Backend::file}));
    }

private slots:
    void init() {
        dir = {};
        OrvaneThemeService::instance()->resetForTests();
    }

    void firstRunIsDarkAndLaterRunsKeepTheChoice() {
        QString id;
        {
            auto state = start();
            QCOMPARE(OrvaneThemeService::instance()->mode(), OrvaneThemeMode::dark);
            QVERIFY(state->settings()->themeInitialised());
            id = state->settings()->deviceId();
            runTask(OrvaneThemeService::instance()->setMode(OrvaneThemeMode::classic));
            runTask(state->settings()->flush());
        }
        OrvaneThemeService::instance()->resetForTests();
        auto state = start();
        QCOMPARE(OrvaneThemeService::instance()->mode(), OrvaneThemeMode::classic);
        QCOMPARE(state->settings()->deviceId(), id);
    }

    void storedModeWithoutFlagIsReplacedOnce() {
        {
            QSettings prefs(dir.path() + QStringLiteral("/Sendwick.conf"), QSettings::IniFormat);
            prefs.setValue(OrvaneThemeService::prefsKey, QStringLiteral("highContrast"));
        }
        {
            auto state = start();
            QCOMPARE(OrvaneThemeService::instance()->mode(), OrvaneThemeMode::dark);
            runTask(OrvaneThemeService::instance()->setMode(OrvaneThemeMode::highContrast));
            runTask(state->settings()->flush());
        }
        OrvaneThemeService::instance()->resetForTests();
        auto state = start();
        QCOMPARE(OrvaneThemeService::instance()->mode(), OrvaneThemeMode::highContrast);
    }

    void themeNames_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("mode");
        QTest::newRow("light") << "light" << int(OrvaneThemeMode::light);
        QTest::newRow("dark") << "dark" << int(OrvaneThemeMode::dark);
        QTest::newRow("classic") << "classic" << int(OrvaneThemeMode::classic);
        QTest::newRow("highContrast") << "highContrast" << int(OrvaneThemeMode::highContrast);
        QTest::newRow("other case") << "HighContrast" << int(OrvaneThemeMode::light);
        QTest::newRow("unknown") << "sepia" << int(OrvaneThemeMode::light);
    }
    void themeNames() {
        QFETCH(QString, stored);
        QFETCH(int, mode);
        QCOMPARE(int(OrvaneThemeModeX::fromPrefs(stored)), mode);
    }
};

QTEST_GUILESS_MAIN(StartupTest)
#include "test_startup.moc"
