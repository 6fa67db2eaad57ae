// What the Share card and the Receive tab say when LAN discovery can't work, with the real DNS-SD layer
// on a private system bus: first without avahi-daemon, then with one started on that bus (in a network
// namespace of its own, so that nothing reaches the machine's network), then with the daemon gone again;
// and with no system bus at all. Sharing goes on throughout.

#include "app_state.h"
#include "discovery/discovery_service.h"
#include "network_namespace.h"
#include "platform/desktop_notifier.h"
#include "platform/linux/linux_desktop_shell.h"
#include "sharing/host_server.h"
#include "test_support.h"
#include "ui/client/peer_sections.h"
#include "ui/host/host_dashboard_model.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// Puts one application state behind the sharing and receiving models and compares their texts as
// the bus and avahi-daemon change underneath. Each test sets DBUS_SYSTEM_BUS_ADDRESS before it
// builds a Screens, then runs startHosting and startDiscovery, so the address is in place before
// the state exists. The outage test keeps the same Screens through all its phases, so the later
// texts must come from running models that notice the daemon come and go, not from a restart.
constexpr int timeoutMs = 20000;

// Compared whole, both before the daemon starts and after it stops, so a change of wording in the
// program has to be made here too.
const QString notRunningNotice = QStringLiteral(
    "LAN discovery is unavailable: avahi-daemon is not running. Devices on this network can't find this "
    "one; start it with \"sudo systemctl enable --now avahi-daemon\".");
const QString notRunningEmptyText = QStringLiteral(
    "Devices on this network can't be found: avahi-daemon is not running. To fix this, start it with \"sudo "
    "systemctl enable --now avahi-daemon\"; devices sharing on this network will then appear here by "
    "themselves.");

struct SilentNotifier : DesktopNotifier {
    void notify(const QString &, const QString &) override {}
};

// The sharing and receiving screens' models on an application state whose DNS-SD is the platform's,
// reaching the system bus named in DBUS_SYSTEM_BUS_ADDRESS.
struct Screens {
    // Declared first and so destroyed last: the settings and autostart paths given to the state
    // lie in it.
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
    HostDashboardModel card;
    PeerSections receive;

    Screens() {
        AppState::Services services;
        services.shell = std::make_shared<LinuxDesktopShell>(dir.filePath("autostart"));
        services.notifier = std::make_shared<SilentNotifier>();
        // There is no window in this test, so the state is told that one is showing.
        services.windowShown = [] { return true; };
        services.hostPort = 0;
        state = std::make_unique<AppState>(makeTestSettings(dir.filePath("config")), std::move(services));
        card.setAppState(state.get());
        receive.setAppState(state.get());
    }
    // The body runs before the members are destroyed, so resetting the state here would leave both
    // models pointing at a dead object; they are detached first.
    ~Screens() {
        receive.setAppState(nullptr);
        card.setAppState(nullptr);
        state->dispose();
        state.reset();
    }
};

// A bus of the system kind, private to the test.
struct SystemBus {
    // Outlives the daemon member, which is destroyed first, so the configuration and the socket's
    // folder are still there until then.
    QTemporaryDir dir;
    netns::Daemon daemon;

    // Must name the same path as the listen element that start() writes; both take it from
    // dir.filePath("bus").
    QString address() const { return QStringLiteral("unix:path=") + dir.filePath("bus"); }

    // Returns false if the configuration can't be opened or no address is printed. dbus-daemon
    // prints its address once it listens, so after true a client can connect.
    bool start() {
        QFile config(dir.filePath("bus.conf"));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        // avahi-daemon must own a name on this bus and its clients must call it; the policy allows
        // both to every user, without reading the machine's own policy files.
        config.write(
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
                           "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>system</type>\n  <listen>unix:path=%1</listen>\n"
                           "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                           "    <allow send_type=\"method_call\"/>\n    <allow send_destination=\"*\"/>\n"
                           "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n")
                .arg(dir.filePath("bus"))
                .toUtf8());
        // Flushes the text to disk before dbus-daemon reads it.
        config.close();
        daemon.start(
            netns::findProgram("dbus-daemon"),
            {"--config-file=" + dir.filePath("bus.conf"), "--nofork", "--nopidfile", "--print-address"},
            QProcessEnvironment::systemEnvironment());
        return daemon.waitForOutput("unix:");
    }
};

} // namespace

class DiscoveryOutageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { netns::removeStale(); }

    void toldWhileTheDaemonIsAway() {
        if (netns::findProgram("dbus-daemon").isEmpty() || netns::findProgram("avahi-daemon").isEmpty())
            QSKIP("needs dbus-daemon and avahi-daemon");
        // Declared before the screens, so the bus is still there while they are torn down.
        SystemBus bus;
        QVERIFY2(bus.start(), bus.daemon.output.constData());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
        Screens screens;
        runTask(screens.state->startHosting());
        runTask(screens.state->startDiscovery());
        QVERIFY(screens.state->isHosting());

        // The bus answers but nobody provides Avahi on it. There is no polling here: the texts
        // must be right as soon as the discovery task has finished.
        QCOMPARE(screens.card.statusLine(), QStringLiteral("Sharing, but not visible on this network"));
        QCOMPARE(screens.card.discoveryNotice(), notRunningNotice);
        QCOMPARE(screens.receive.emptyTitle(), QStringLiteral("LAN discovery is unavailable"));
        QCOMPARE(screens.receive.emptyText(), notRunningEmptyText);
        QVERIFY(screens.state->hostServer()->isListening());

        // Made this late so that the phase without a daemon is checked even where namespaces can't
        // be created; the test then ends as skipped.
        netns::Namespace ns(QStringLiteral("outage"));
        if (!ns.isValid())
            QSKIP(qPrintable("cannot make a network namespace: " + ns.error()));
        QTemporaryDir avahiDir;
        QFile avahiConfig(avahiDir.filePath("avahi.conf"));
        QVERIFY(avahiConfig.open(QIODevice::WriteOnly));
        avahiConfig.write(
            "[server]\nhost-name=sendwick-outage-test\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
            "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
        avahiConfig.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The bus listens on a socket file, which can be reached from another network namespace,
        // unlike an abstract socket.
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        // A private /run for its pid file and socket, and none of the machine's service files.
        const QString script =
            QStringLiteral("mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                           "{ [ ! -d /etc/avahi/services ] || mount -t tmpfs tmpfs /etc/avahi/services; } && "
                           "exec %1 -f %2 --no-drop-root --no-chroot --no-rlimits --no-proc-title")
                .arg(netns::findProgram("avahi-daemon"), avahiDir.filePath("avahi.conf"));
        netns::Daemon avahi;
        // Private propagation keeps the script's tmpfs mounts from showing up in the machine's own
        // mount namespace.
        avahi.start("ip", ns.execArguments({"unshare", "-m", "--propagation", "private", "sh", "-c", script}),
                    env);
        QVERIFY2(avahi.waitForOutput("Server startup complete"), avahi.output.constData());

        // The change arrives through the event loop, so it is polled for up to 20 seconds; the
        // comparisons after it are immediate, so both models must have changed by then.
        QTRY_COMPARE_WITH_TIMEOUT(screens.card.statusLine(), QStringLiteral("Sharing on this network"),
                                  timeoutMs);
        QCOMPARE(screens.card.discoveryNotice(), QString());
        QCOMPARE(screens.receive.emptyTitle(), QStringLiteral("Looking for devices…"));
        QCOMPARE(screens.receive.discoveryNotice(), QString());

        avahi.stop();
        // Waits on the card alone; the Receive text must already match when the card's notice
        // returns.
        QTRY_COMPARE_WITH_TIMEOUT(screens.card.discoveryNotice(), notRunningNotice, timeoutMs);
        QCOMPARE(screens.receive.emptyText(), notRunningEmptyText);
        QVERIFY(screens.state->isHosting());
    }

    void toldWithoutASystemBus() {
        QTemporaryDir nowhere;
        // The folder exists but holds no socket, so connecting fails outright. That is a different
        // case from a bus without avahi-daemon, and the notice names D-Bus as well.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + nowhere.filePath("no-bus").toUtf8());
        Screens screens;
        runTask(screens.state->startHosting());
        runTask(screens.state->startDiscovery());
        QVERIFY(screens.state->isHosting());
        QCOMPARE(
            screens.card.discoveryNotice(),
            QStringLiteral("LAN discovery is unavailable: the system bus can't be reached. Devices on this "
                           "network can't find this one; make sure the system's D-Bus and avahi-daemon are "
                           "running."));
        QCOMPARE(screens.receive.emptyTitle(), QStringLiteral("LAN discovery is unavailable"));
    }
};

QTEST_GUILESS_MAIN(DiscoveryOutageTest)
#include "test_discovery_outage.moc"
