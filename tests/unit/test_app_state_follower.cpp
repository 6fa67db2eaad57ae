// How a view model follows the application state it shows.
#include "discovery/discovery_service.h"
#include "fake_dns_sd.h"
#include "test_shell.h"
#include "test_support.h"
#include "ui/app_state_follower.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

struct Device {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
    Device() {
        AppState::Services services;
        services.shell = std::make_shared<TestShell>(dir.filePath("downloads"), dir.filePath("autostart"));
        services.discovery = std::make_unique<DiscoveryService>(std::make_unique<FakeDnsSd>());
        state = std::make_unique<AppState>(makeTestSettings(dir.filePath("config")), std::move(services));
    }
};

} // namespace

class AppStateFollowerTest : public QObject {
    Q_OBJECT

private slots:
    void followsOneStateAtATime() {
        Device first, second;
        QObject model;
        int calls = 0;
        AppStateFollower state(&model, StateArea::sharing, [&] { ++calls; });
        QVERIFY(!state);

        QVERIFY(state.follow(first.state.get()));
        QCOMPARE(state.get(), first.state.get());
        first.state->announce(StateArea::sharing);
        QCOMPARE(calls, 1);

        // The same state again changes nothing: still one call per change.
        QVERIFY(!state.follow(first.state.get()));
        first.state->announce(StateArea::sharing);
        QCOMPARE(calls, 2);

        // Another state: the previous one is let go.
        QVERIFY(state.follow(second.state.get()));
        first.state->announce(StateArea::sharing);
        QCOMPARE(calls, 2);
        second.state->announce(StateArea::sharing);
        QCOMPARE(calls, 3);

        QVERIFY(state.follow(nullptr));
        second.state->announce(StateArea::sharing);
        QCOMPARE(calls, 3);
    }

    // A model is called for the areas it shows, once however many of them one change touched.
    void callsOnceForTheAreasItShows() {
        Device device;
        QObject model;
        int calls = 0;
        AppStateFollower state(&model, StateArea::peers | StateArea::relay, [&] { ++calls; });
        state.follow(device.state.get());
        device.state->announce(StateArea::sharing | StateArea::downloads);
        QCOMPARE(calls, 0);
        device.state->announce(StateArea::peers | StateArea::relay | StateArea::settings);
        QCOMPARE(calls, 1);
        device.state->announce(StateArea::relay);
        QCOMPARE(calls, 2);
    }

    // A state destroyed while followed reads as none; a model destroyed first is not called any more.
    void eitherSideMayGoFirst() {
        auto device = std::make_unique<Device>();
        QObject model;
        int calls = 0;
        AppStateFollower state(&model, StateArea::sharing, [&] { ++calls; });
        state.follow(device->state.get());
        device.reset();
        QVERIFY(!state);
        QVERIFY(!state.follow(nullptr));

        Device other;
        {
            QObject gone;
            AppStateFollower follower(&gone, StateArea::sharing, [&] { ++calls; });
            follower.follow(other.state.get());
        }
        other.state->announce(StateArea::sharing);
        QCOMPARE(calls, 0);
    }
};

QTEST_GUILESS_MAIN(AppStateFollowerTest)
#include "test_app_state_follower.moc"
