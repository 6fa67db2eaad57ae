#include "discovery/discovery_service.h"
#include "fake_dns_sd.h"
#include "settings/keychain_access.h"
#include "startup.h"
#include "test_support.h"
#include "theme_service.h"
#include "utils/errors.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

namespace {
// Fails every advertisement: a refusal (NetworkError) as the platform's service gives one, or a fault of the
// layer itself.
class FailingDnsSd : public FakeDnsSd {
public:
    // Picks the exception: NetworkError when true, plain AppError when false. The hosting test
    // expects opposite outcomes from the two.
    bool refusal = false;
    QCoro::Task<Id> registerService(DnsSdRegistration) override {
        if (refusal)
            throw NetworkError(0, QStringLiteral("the mDNS daemon is not running"));
        throw AppError(QStringLiteral("the mDNS layer broke down"));
        // Never reached, but co_return makes this function a coroutine. The exceptions are then
        // kept in the task and rise where it is awaited, instead of leaving the call itself.
        co_return Id{0};
    }
};

// Reports failure through the result's status and text, not by throwing, for reads and writes
// alike.
class FailingKeychain : public KeychainAccess {
public:
    QCoro::Task<Result> read(QString, QString) override {
        co_return Result{Status::failed, {}, QStringLiteral("the keyring is locked")};
    }
    QCoro::Task<Result> write(QString, QString, QByteArray) override {
        co_return Result{Status::failed, {}, QStringLiteral("the keyring is locked")};
    }
};
} // namespace

class StartupTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Starts on the test's own folder with the file backend for secrets. Calling it again in one
    // test acts as the next launch on the same data.
    std::unique_ptr<AppState> start() {
        return runTask(startApplication({dir.path(), SecretStore::Backend::file}));
    }

private slots:
    void init() {
        // Qt Test calls init() before each test and each data row. Assigning a new temporary
        // folder drops the old one with its files.
        dir = {};
        // The theme service outlives the folder, so its mode has to be reset separately.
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
            // The block ends this run, so the writes are awaited here; the second start must find
            // them in the file.
            runTask(state->settings()->flush());
        }
        // Without the reset, classic could simply be left over in the service and the check would
        // not prove that it was read back.
        OrvaneThemeService::instance()->resetForTests();
        auto state = start();
        QCOMPARE(OrvaneThemeService::instance()->mode(), OrvaneThemeMode::classic);
        QCOMPARE(state->settings()->deviceId(), id);
    }

    // A stored mode counts only once the settings are marked as initialised. The first start finds
    // highContrast without that mark and goes to dark; the same mode chosen afterwards survives
    // the second start.
    void storedModeWithoutFlagIsReplacedOnce() {
        {
            // Leaving the block destroys this QSettings, which writes its pending value before the
            // application opens the file.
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

    // Sharing that cannot start at launch leaves a usable window, sharing off and the reason shown. A
    // DNS-SD service that refuses to advertise only pauses LAN presence: sharing starts.
    void hostingFailureAtStartIsShownNotFatal_data() {
        QTest::addColumn<bool>("refusal");
        QTest::addColumn<QString>("reason");
        QTest::newRow("failure") << false << "the mDNS layer broke down";
        QTest::newRow("refusal") << true << "the mDNS daemon is not running";
    }
    void hostingFailureAtStartIsShownNotFatal() {
        QFETCH(bool, refusal);
        QFETCH(QString, reason);
        {
            QSettings prefs(dir.path() + QStringLiteral("/Sendwick.conf"), QSettings::IniFormat);
            prefs.setValue(QStringLiteral("auto_start_host"), true);
        }
        AppStateServices services;
        auto dnsSd = std::make_unique<FailingDnsSd>();
        // Set before the pointer is moved into the discovery service, as dnsSd is empty after
        // that.
        dnsSd->refusal = refusal;
        services.discovery = std::make_unique<DiscoveryService>(std::move(dnsSd));
        services.hostPort = 0;
        auto state = runTask(startApplication({dir.path(), SecretStore::Backend::file}, std::move(services)));
        // The row's flag is also the expected hosting state: true for a refusal, false for a
        // fault.
        QCOMPARE(state->isHosting(), refusal);
        // The stored wish to share at launch stays on even where hosting did not start.
        QVERIFY(state->autoStartHost());
        const QStringList notices = state->takeNotices();
        if (refusal) {
            QVERIFY2(notices.isEmpty(), qPrintable(notices.join(u'\n')));
            // A failed check leaves the test, so the outage is known to exist when its reason is
            // read.
            QVERIFY(state->discovery()->outage());
            QVERIFY(state->discovery()->outage()->reason.contains(reason));
        } else {
            QCOMPARE(notices.size(), 1);
            QVERIFY2(notices.first().contains(reason), qPrintable(notices.first()));
        }
    }

    // What the settings found before any window existed reaches the window.
    void startupProblemsAreKeptForTheWindow() {
        SettingsService::Options options{dir.path(), SecretStore::Backend::automatic};
        options.keychain = std::make_shared<FailingKeychain>();
        // The 0 ms keeps the retries against the failing keychain from slowing the test.
        options.keychainRetry = {2, std::chrono::milliseconds(0)};
        auto state = runTask(startApplication(options));
        // A PIN that could not be read shows as empty, and the start still completes.
        QVERIFY(state->settings()->pin().isEmpty());
        const QStringList notices = state->takeNotices();
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().contains(QStringLiteral("the keyring is locked")),
                 qPrintable(notices.first()));
    }

    // A settings file that cannot be written leaves a usable window that says so; a switch changed then
    // reports that it was not saved and still holds for the run.
    void unwritableSettingsStillStart() {
        const QString shared = dir.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(shared));
        {
            // This run, with the folder still writable, stores a shared folder for the read-only
            // start to find.
            auto state = start();
            runTask(state->addFolder({shared, QStringLiteral("shared"), {}}));
            runTask(state->settings()->flush());
        }
        OrvaneThemeService::instance()->resetForTests();
        if (!makeUndeletable(dir.path()))
            QSKIP("cannot make a read-only folder here");
        // From here to restoreDeletable() results are only collected. A failing check would return
        // at once and leave a read-only folder that cannot be cleaned up.
        std::unique_ptr<AppState> state;
        QString failure;
        try {
            state = start();
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        QString refused;
        bool ageRefused = false;
        if (state) {
            try {
                runTask(state->setAutoStart(true));
            } catch (const AppError &e) {
                refused = e.message();
            }
            try {
                runTask(state->setShareMaxAgeDays(7));
            } catch (const AppError &) {
                ageRefused = true;
            }
        }
        restoreDeletable(dir.path());
        QVERIFY2(state, qPrintable(failure));
        QCOMPARE(state->fileIndex()->folders().size(), 1);
        const QString file = dir.filePath(QStringLiteral("Sendwick.conf"));
        const QStringList notices = state->takeNotices();
        // Taken after both refused changes, so the single notice is the one from starting; the
        // refusals reach the caller as exceptions.
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().contains(file), qPrintable(notices.first()));
        QVERIFY2(refused.startsWith(QStringLiteral("Could not save settings to ") + file),
                 qPrintable(refused));
        QVERIFY(state->autoStartHost());
        // What depends on a refused setting follows it for the run.
        QVERIFY(ageRefused);
        QCOMPARE(state->fileIndex()->maxAgeDays, 7);
    }

    void failureWindowSaysWhyAndEndsOnClose() {
        QQmlEngine engine;
        QList<QQmlError> warnings;
        // Connected before the window is made, so that warnings from loading its QML are caught
        // too.
        connect(&engine, &QQmlEngine::warnings, this, [&](const QList<QQmlError> &w) { warnings += w; });
        bool closed = false;
        QQuickWindow *window =
            showStartupFailure(engine, QStringLiteral("Could not read settings"), [&] { closed = true; });
        QVERIFY(window);
        QVERIFY(window->isVisible());
        auto *message = window->findChild<QObject *>(QStringLiteral("failureMessage"));
        QVERIFY(message);
        QCOMPARE(message->property("text").toString(), QStringLiteral("Could not read settings"));
        auto *close = window->findChild<QObject *>(QStringLiteral("closeButton"));
        QVERIFY(close);
        QVERIFY(!closed);
        // Emits the button's signal by name, with no mouse event. The effect may come through the
        // event loop, hence the retrying check.
        QMetaObject::invokeMethod(close, "clicked");
        QTRY_VERIFY(closed);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.value(0).toString()));
    }

    void themeNames_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("mode");
        QTest::newRow("light") << "light" << int(OrvaneThemeMode::light);
        QTest::newRow("dark") << "dark" << int(OrvaneThemeMode::dark);
        QTest::newRow("classic") << "classic" << int(OrvaneThemeMode::classic);
        QTest::newRow("highContrast") << "highContrast" << int(OrvaneThemeMode::highContrast);
        // Names match by exact case, and anything unrecognised becomes light.
        QTest::newRow("other case") << "HighContrast" << int(OrvaneThemeMode::light);
        QTest::newRow("unknown") << "sepia" << int(OrvaneThemeMode::light);
    }
    void themeNames() {
        QFETCH(QString, stored);
        QFETCH(int, mode);
        QCOMPARE(int(OrvaneThemeModeX::fromPrefs(stored)), mode);
    }
};

// The failure window needs a GUI application, not just a core one.
QTEST_MAIN(StartupTest)
#include "test_startup.moc"
