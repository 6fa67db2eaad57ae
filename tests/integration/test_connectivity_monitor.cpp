// The monitor is created inside a network namespace of the test's own, where the test changes links and
// addresses without touching the machine's network.

#include "network_namespace.h"
#include "platform/connectivity_monitor.h"

#include <QSignalSpy>
#include <QTest>
#include <fcntl.h>
#include <sched.h>

namespace {

// Creates the monitor with the calling thread inside the namespace; its socket stays there afterwards.
std::unique_ptr<ConnectivityMonitor> createInside(const netns::Namespace &ns, QString *error) {
    // setns moves only the calling thread, and this descriptor is the way back, so it is opened
    // before the switch.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(ns.path().toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<ConnectivityMonitor> monitor;
    if (home < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
    } else {
        monitor = ConnectivityMonitor::create();
        // Staying in the other namespace would run the remaining steps on the wrong network, so a
        // failed return ends the whole program and not just one test.
        if (setns(home, CLONE_NEWNET) != 0)
            qFatal("Cannot return to the test's own network namespace");
    }
    if (home >= 0)
        close(home);
    if (target >= 0)
        close(target);
    return monitor;
}

} // namespace

// The slots share one namespace and one monitor, and Qt Test runs them in the order they are
// declared. Addresses added by one row are therefore still there for the next.
class ConnectivityMonitorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<netns::Namespace> ns;
    std::unique_ptr<ConnectivityMonitor> monitor;
    QString link;

    // Waits for `expected` notifications, then a little longer to see that no more follow.
    void expectNotifications(QSignalSpy &spy, int expected) {
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), expected, 5000);
        QTest::qWait(300);
        QCOMPARE(spy.count(), expected);
        spy.clear();
    }

private slots:
    void initTestCase() {
        netns::removeStale();
        ns = std::make_unique<netns::Namespace>("m");
        if (!ns->isValid())
            QSKIP(qPrintable("Network namespaces cannot be created here (needs root or CAP_NET_ADMIN): " +
                             ns->error()));
        // A veth link comes as a pair, so both ends get names made from the namespace's own.
        link = ns->name() + "x";
        const auto added = ns->ip({"link", "add", link, "type", "veth", "peer", "name", ns->name() + "y"});
        QVERIFY2(added.ok(), added.output.constData());
        QString error;
        monitor = createInside(*ns, &error);
        QVERIFY2(monitor, qPrintable(error));
    }

    void cleanupTestCase() {
        // The monitor goes first, since its socket belongs to the namespace that is removed after
        // it.
        monitor.reset();
        ns.reset();
    }

    void addressChanges_data() {
        QTest::addColumn<QByteArray>("commands"); // for `ip -batch -`
        QTest::addColumn<int>("notifications");
        QTest::newRow("address added") << QByteArray("addr add 10.214.0.1/24 dev LINK\n") << 1;
        QTest::newRow("three at once, one notification each")
            << QByteArray("addr add 10.214.0.2/24 dev LINK\naddr add 10.214.0.3/24 dev LINK\n"
                          "addr add 10.214.0.4/24 dev LINK\n")
            << 3;
        // This takes away an address that the row before added, so the row can't run on its own.
        QTest::newRow("address removed") << QByteArray("addr del 10.214.0.4/24 dev LINK\n") << 1;
    }
    void addressChanges() {
        QFETCH(QByteArray, commands);
        QFETCH(int, notifications);
        // The spy is in place before the command runs, so an early notification is counted too.
        QSignalSpy spy(monitor.get(), &ConnectivityMonitor::changed);
        // The link's name is known only at run time, so the rows write LINK and it is filled in
        // here.
        const auto result = ns->ip({"-batch", "-"}, commands.replace("LINK", link.toUtf8()));
        QVERIFY2(result.ok(), result.output.constData());
        expectNotifications(spy, notifications);
    }

    void linkGoesUpAndDown_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("up") << "up";
        QTest::newRow("down") << "down";
    }
    void linkGoesUpAndDown() {
        QFETCH(QString, state);
        QSignalSpy spy(monitor.get(), &ConnectivityMonitor::changed);
        QVERIFY(ns->ip({"link", "set", link, state}).ok());
        // One switch of state may bring several notifications, so at least one is asked for and
        // not an exact count.
        QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 5000);
    }
};

QTEST_GUILESS_MAIN(ConnectivityMonitorTest)
#include "test_connectivity_monitor.moc"
