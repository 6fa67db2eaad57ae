// Two hosts on a private link: each a network namespace with its own system bus and avahi-daemon, joined
// by a veth pair. Host A advertises through a helper process (this program, started inside A); this
// process browses as host B. The test functions are the steps of one scenario and run in order.

#include "avahi_host.h"
#include "discovery/discovery_service.h"
#include "network_namespace.h"
#include "utils/local_ip.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <iostream>
#include <qcoro/qcorotask.h>

namespace {

// The two ends of the veth pair. initTestCase() assigns them with a /24 prefix, so each host
// reaches the other directly, without a route.
const QString addressA = QStringLiteral("10.213.0.1");
const QString addressB = QStringLiteral("10.213.0.2");
// Stays the same while the tests change the device's name, which lets them check that a rename
// keeps one peer instead of adding a second.
const QString deviceId = QStringLiteral("0a1b2c3d");
// An upper limit for a single wait. The waits end as soon as their condition holds, so a generous
// value costs time only when something fails.
constexpr int timeoutMs = 30000;

// ---- helper mode: runs inside host A and takes one JSON command per line on stdin

void reply(const QJsonObject &object) {
    // The line break ends the message for Helper::next(), and compact JSON contains none of its
    // own. std::endl also flushes; stdout is a pipe here, and without the flush the reply could
    // stay in the buffer while the test waits for it.
    std::cout << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

// Carries out one command and answers with one reply. The command is taken by value because the
// coroutine may be suspended after the caller's variable is gone. The service is taken by
// reference and lives in runHelper() until the event loop has ended.
QCoro::Task<void> handle(DiscoveryService &discovery, QJsonObject command) {
    const QString cmd = command.value("cmd").toString();
    try {
        if (cmd == "lanAddress") {
            const auto address = currentLanAddress();
            // The address is an empty string when the host has none.
            reply({{"event", "lanAddress"}, {"address", address.value_or(QString())}});
            co_return;
        }
        if (cmd == "advertise") {
            // Stays empty when the command has no "ip", which leaves the choice of address to the
            // service. renameUpdatesInPlace() uses this and still expects host A's address.
            std::optional<QString> ip;
            if (command.contains("ip"))
                ip = command.value("ip").toString();
            const QString id = command.value("id").toString();
            const QString name = command.value("name").toString();
            co_await discovery.advertise(id, name, command.value("port").toInt(), ip);
        } else if (cmd == "stopAdvertising") {
            co_await discovery.stopAdvertising();
        } else if (cmd == "quit") {
            // dispose() is awaited before quit(), since a suspended coroutine can't be resumed
            // once the event loop has ended. quit() only asks the loop to end, so the reply below
            // is still written.
            co_await discovery.dispose();
            QCoreApplication::quit();
        }
        reply({{"event", "done"}, {"cmd", cmd}});
    } catch (const std::exception &e) {
        // Failures inside an awaited call arrive here as exceptions. They are sent as an "error"
        // event, which ends any wait in Helper::next(), so the test fails at once instead of after
        // the timeout.
        reply({{"event", "error"}, {"cmd", cmd}, {"message", QString::fromUtf8(e.what())}});
    }
}

int runHelper(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    DiscoveryService discovery;
    // Keeps input between reads, because one read can end in the middle of a command or bring
    // several.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero means that the other end of the pipe was closed.
        if (n <= 0) {
            QCoreApplication::quit(); // the test went away
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        // Handles each complete line and leaves the rest. If a read brings one whole command and
        // the first half of another, the first runs now and the half waits for the next read.
        while ((end = pending.indexOf('\n')) >= 0) {
            const QJsonObject command = QJsonDocument::fromJson(pending.left(end)).object();
            pending.remove(0, end + 1);
            // The returned task is not kept. It runs until its first suspension and then continues
            // from the event loop.
            handle(discovery, command);
        }
    });
    // Sent after the notifier is connected. Helper::start() waits for this event before the test
    // sends any command.
    reply({{"event", "ready"}});
    return app.exec();
}

// ---- test side

using Host = netns::AvahiHost;

// The helper process inside host A.
class Helper {
public:
    // Its standard input carries commands and its standard output carries replies, one JSON object
    // per line.
    netns::Daemon daemon;
    // Output received but not yet parsed. It is kept between calls, since a read may end within a
    // line or bring more than one reply.
    QByteArray buffer;

    // Starts this same program inside the namespace. The extra argument makes main() take the
    // helper path instead of running the tests.
    bool start(const netns::Namespace &ns, const QProcessEnvironment &env) {
        // Error output goes straight to the test's own, which keeps log messages out of the
        // replies on standard output.
        daemon.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon.process.setProcessEnvironment(env);
        daemon.process.setReadChannel(QProcess::StandardOutput);
        daemon.process.start("ip",
                             ns.execArguments({QCoreApplication::applicationFilePath(), "--lan-helper"}));
        // next() also returns "error" objects, or an empty one on timeout, so the event has to be
        // compared.
        return next("ready").value("event") == "ready";
    }

    // The next reply of the kind, skipping others; an empty object when none came in time.
    QJsonObject next(const QString &event) {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const qsizetype end = buffer.indexOf('\n');
            if (end >= 0) {
                const QJsonObject object = QJsonDocument::fromJson(buffer.left(end)).object();
                buffer.remove(0, end + 1);
                // An "error" reply ends the wait for any event. Callers see it because they
                // compare the event they got.
                if (object.value("event") == event || object.value("event") == "error")
                    return object;
                // Parses everything already buffered before looking at the process or waiting, so
                // replies written just before it ended are not lost.
                continue;
            }
            if (daemon.process.state() == QProcess::NotRunning)
                break;
            // Waits with the event loop running, which the process output and the DiscoveryService
            // in this process both need.
            QTest::qWait(20);
            buffer += daemon.process.readAllStandardOutput();
        }
        return {};
    }

    // Sends one command and waits for its reply. "lanAddress" is answered by an event of that
    // name, the other commands by "done". After a timeout the result is empty, and the caller's
    // comparison fails.
    QJsonObject request(const QJsonObject &command) {
        daemon.process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        return next(command.value("cmd") == "lanAddress" ? "lanAddress" : "done");
    }

    void stop() {
        if (daemon.isRunning()) {
            // Asking the helper to quit lets it dispose of its service first. The stop() below
            // ends a helper that did not leave within five seconds.
            daemon.process.write("{\"cmd\":\"quit\"}\n");
            daemon.process.waitForFinished(5000);
        }
        daemon.stop();
    }
};

// avahi-browse writes names DNS-escaped: "\DDD" for a byte, "\X" for a character.
QString unescapeLabel(const QString &escaped) {
    // Works on bytes, because one character can be spread over several escapes: "B\195\188ro"
    // gives the bytes 195 and 188, which together are the "ü" of "Büro". Decoding as UTF-8
    // therefore waits until the end.
    const QByteArray in = escaped.toUtf8();
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        // The bound ensures that three characters follow the backslash. For "\195" the number is
        // taken from i + 1, i moves on by three, and the loop's own step passes the last digit.
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '9') {
            out += char(in.mid(i + 1, 3).toInt());
            i += 3;
        } else if (in[i] == '\\' && i + 1 < in.size()) {
            // An escaped character such as "\." stands for itself. A lone backslash at the very
            // end falls through to the last branch and is copied.
            out += in[++i];
        } else {
            out += in[i];
        }
    }
    return QString::fromUtf8(out);
}

// avahi-browse's parsable lines that describe a resolved IPv4 service, split at ';', names unescaped.
QList<QStringList> browseResolved(const Host &host, const QString &type) {
    const netns::CommandResult result = [&] {
        QProcess process;
        netns::dieWithParent(process);
        // Decides which host's daemon answers the query.
        process.setProcessEnvironment(host.environment());
        // -r resolves each service, -p gives parsable lines and -t ends the tool after the current
        // list, so waitForFinished() normally returns long before the timeout.
        process.start(netns::findProgram("avahi-browse"), {"-rpt", type});
        process.waitForFinished(timeoutMs);
        return netns::CommandResult{process.exitCode(), process.readAllStandardOutput()};
    }();
    QList<QStringList> services;
    for (const QByteArray &line : result.output.split('\n')) {
        const QStringList fields = QString::fromUtf8(line).split(';');
        // "=" marks a resolved service; other lines only report that one appeared or went. The
        // size is tested first, which also skips the empty piece after the last line break. Field
        // 3 is the name, 7 the address, 8 the port, and the attributes begin at 9.
        if (fields.size() >= 10 && fields[0] == "=" && fields[2] == "IPv4") {
            services.append(fields);
            services.last()[3] = unescapeLabel(fields[3]);
        }
    }
    return services;
}

// Returns a copy, so the result stays valid when the list passed in is a temporary.
std::optional<Peer> findPeer(const QList<Peer> &peers, const QString &id) {
    for (const Peer &peer : peers) {
        if (peer.id == id)
            return peer;
    }
    return std::nullopt;
}

} // namespace

class LanDiscoveryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<netns::Namespace> nsA, nsB;
    // Declared after the namespaces and therefore destroyed before them.
    Host a, b;
    Helper helper;
    std::unique_ptr<DiscoveryService> discovery; // host B
    // A list, because publish() hands out references that must stay valid when further publishers
    // are added.
    std::list<netns::Daemon> publishers;

    // Compares the whole entry, so a stale name, address or port counts as not found and a
    // surrounding wait goes on.
    bool hasPeer(const Peer &expected) {
        const auto found = findPeer(discovery->peers(), expected.id);
        return found && *found == expected;
    }

    // Returns as soon as the tool has been started, before the service is announced. Callers that
    // depend on the announcement wait for "Established". The reference is valid until publishers
    // is cleared.
    netns::Daemon &publish(const QStringList &arguments, const Host &host) {
        netns::Daemon &publisher = publishers.emplace_back();
        publisher.start(netns::findProgram("avahi-publish"), arguments, host.environment());
        return publisher;
    }
    netns::Daemon &publish(const QStringList &arguments) { return publish(arguments, a); }

    // The instance names host B's daemon resolves for this device.
    QStringList instancesOfDevice() {
        QStringList names;
        for (const QStringList &fields : browseResolved(b, "_sendwick._tcp")) {
            // The attributes are joined again because one that contains ';' was split. The quotes
            // belong to the pattern, so a longer id that begins with the same characters doesn't
            // match.
            if (fields.mid(9).join(';').contains("\"id=" + deviceId + "\""))
                names << fields[3];
        }
        return names;
    }

    // Advertises from host A under a name that another service already holds: the instance is renamed
    // the DNS-SD way, and peers still show the name from "swname".
    void expectRenamedOnCollision(const QString &name) {
        // The other service must already be established when this is called, or the device could
        // take the name first.
        QCOMPARE(helper.request({{"cmd", "advertise"}, {"id", deviceId}, {"name", name}, {"port", 8723}})
                     .value("event")
                     .toString(),
                 QStringLiteral("done"));
        QTRY_VERIFY_WITH_TIMEOUT(hasPeer({deviceId, name, addressA, 8723, true}), timeoutMs);
        // With the name "Hall" the list has to be exactly "Hall #2". Comparing the whole list also
        // shows that the instance from the previous step is gone.
        QTRY_COMPARE_WITH_TIMEOUT(instancesOfDevice(), QStringList{name + " #2"}, timeoutMs);
        // Withdraws the service that held the name, so the next step finds only the device again.
        publishers.clear();
    }

private slots:
    void initTestCase() {
        netns::removeStale();
        // The first namespace shows whether the machine allows them at all. If not, the tests are
        // skipped; once it has worked, a failure of the second is a real one.
        nsA = std::make_unique<netns::Namespace>("a");
        if (!nsA->isValid())
            QSKIP(qPrintable("Network namespaces cannot be created here (needs root or CAP_NET_ADMIN): " +
                             nsA->error()));
        nsB = std::make_unique<netns::Namespace>("b");
        QVERIFY2(nsB->isValid(), qPrintable(nsB->error()));
        for (const char *program :
             {"dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish", "unshare"})
            QVERIFY2(!netns::findProgram(program).isEmpty(),
                     qPrintable(QStringLiteral("%1 is missing; scripts/setup installs it").arg(program)));

        a.tag = "a";
        b.tag = "b";
        a.ns = nsA.get();
        b.ns = nsB.get();
        a.interface = nsA->name();
        b.interface = nsB->name();
        QVERIFY(a.dir.isValid() && b.dir.isValid());
        // Creates both ends directly inside their namespaces, so neither appears among the
        // machine's own interfaces.
        const auto link = netns::run("ip", {"link", "add", a.interface, "netns", nsA->name(), "type", "veth",
                                            "peer", "name", b.interface, "netns", nsB->name()});
        QVERIFY2(link.ok(), link.output.constData());
        QVERIFY(nsA->ip({"addr", "add", addressA + "/24", "dev", a.interface}).ok());
        QVERIFY(nsB->ip({"addr", "add", addressB + "/24", "dev", b.interface}).ok());
        QVERIFY(nsA->ip({"link", "set", a.interface, "up"}).ok());
        QVERIFY(nsB->ip({"link", "set", b.interface, "up"}).ok());
        // Needs the tag and interface set above, since both are written into the avahi
        // configuration.
        a.writeConfigs();
        b.writeConfigs();
        a.startBus();
        a.startAvahi();
        // A failed QVERIFY inside the functions above only returns from that function, so the
        // failure has to be looked for here before going on.
        if (QTest::currentTestFailed())
            return;
        // The avahi client of this process talks to host B's bus, which does not exist yet.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", b.busAddress().toUtf8());
        QVERIFY2(helper.start(*nsA, a.environment()), "The helper process inside host A did not start");
    }

    void cleanupTestCase() {
        // Still null if the step that creates it never ran.
        if (discovery)
            QCoro::waitFor(discovery->dispose());
        discovery.reset();
        // From here on, users are stopped before what they use: the helper and publishers before
        // the avahi daemons, those before the buses, and the namespaces last.
        helper.stop();
        publishers.clear();
        a.avahi.stop();
        b.avahi.stop();
        a.bus.stop();
        b.bus.stop();
        nsA.reset();
        nsB.reset();
    }

    void browsingStartsWithoutBusOrDaemon() {
        discovery = std::make_unique<DiscoveryService>();
        // There is no bus socket yet, so this has to succeed without a connection and leave the
        // service trying.
        QCoro::waitFor(discovery->startDiscovery());
        QVERIFY(discovery->isBrowsing());
        QVERIFY(discovery->peers().isEmpty());
        // Started only now, after browsing has begun. The following steps rely on both daemons
        // running.
        b.startBus();
        b.startAvahi();
    }

    void hostAddressInsideTheNamespace() {
        // Asked of the helper, because only a process inside the namespace sees host A's
        // interfaces.
        const QJsonObject answer = helper.request({{"cmd", "lanAddress"}});
        QCOMPARE(answer.value("address").toString(), addressA);
    }

    void advertisedPeerAppears() {
        const QJsonObject answer = helper.request(
            {{"cmd", "advertise"}, {"id", deviceId}, {"name", "Desk"}, {"port", 8723}, {"ip", addressA}});
        QCOMPARE(answer.value("event").toString(), QStringLiteral("done"));
        // Browsing resumes by itself once host B's bus and daemon are up.
        QTRY_VERIFY_WITH_TIMEOUT(hasPeer({deviceId, "Desk", addressA, 8723, true}), timeoutMs);
    }

    void avahiToolsSeeOurAttributes() {
        QStringList desk;
        // The lambda runs again on each try, and desk keeps the matching line for the checks after
        // the wait.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QStringList &fields : browseResolved(b, "_sendwick._tcp")) {
                    if (fields[3] == "Desk")
                        desk = fields;
                }
                return !desk.isEmpty();
            }(),
            timeoutMs);
        QCOMPARE(desk[7], addressA);
        QCOMPARE(desk[8], QStringLiteral("8723"));
        const QString txt = desk.mid(9).join(';');
        // Attributes are printed in quotes, so searching with the quotes compares the whole value
        // and not just its beginning.
        for (const QString &attribute :
             {"\"id=" + deviceId + "\"", QStringLiteral("\"swname=Desk\""), "\"ip=" + addressA + "\""})
            QVERIFY2(txt.contains(attribute), qPrintable(txt));
    }

    void renameUpdatesInPlace() {
        // Dots and non-ASCII characters travel in the instance name and in "swname".
        const QString name = QStringLiteral("Büro.PC ✓");
        // Advertising again with the same id is a rename. "ip" is left out this time, and the peer
        // must still appear with host A's address.
        QCOMPARE(helper.request({{"cmd", "advertise"}, {"id", deviceId}, {"name", name}, {"port", 8723}})
                     .value("event")
                     .toString(),
                 QStringLiteral("done"));
        QTRY_VERIFY_WITH_TIMEOUT(hasPeer({deviceId, name, addressA, 8723, true}), timeoutMs);
        // The old name's goodbye must not take the renamed device away.
        QTest::qWait(3000);
        QVERIFY(hasPeer({deviceId, name, addressA, 8723, true}));
        // One entry means that the old name was replaced and not kept as a second peer.
        QCOMPARE(discovery->peers().size(), 1);
    }

    void servicesPublishedByAvahiTools() {
        // No "ip": the resolved address is used; no "swname": the instance name is.
        netns::Daemon &plain = publish({"-s", "Printer.Room", "_sendwick._tcp", "9001", "id=feedf00d"});
        // An unusable "ip" falls back to the resolved address; of a repeated key the first counts.
        publish({"-s", "LinkLocal", "_sendwick._tcp", "9002", "id=11112222", "ip=169.254.1.1", "swname=Far",
                 "id=99999999"});
        // Without "id" a service is no peer.
        publish({"-s", "NoId", "_sendwick._tcp", "9003", "swname=Nobody"});
        QTRY_VERIFY_WITH_TIMEOUT(hasPeer({"feedf00d", "Printer.Room", addressA, 9001, true}), timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(hasPeer({"11112222", "Far", addressA, 9002, true}), timeoutMs);
        // Checked after both valid services have arrived, so an empty list can't make it pass.
        for (const Peer &peer : discovery->peers())
            QVERIFY(peer.name != "Nobody" && peer.name != "NoId");
        // The advertised device and the two services that have an id.
        QCOMPARE(discovery->peers().size(), 3);

        plain.stop();
        // Stopping one publisher must remove only its own peer; clearing the rest then leaves the
        // device advertised by the helper.
        QTRY_VERIFY_WITH_TIMEOUT(!findPeer(discovery->peers(), "feedf00d"), timeoutMs);
        publishers.clear();
        QTRY_COMPARE_WITH_TIMEOUT(discovery->peers().size(), 1, timeoutMs);
    }

    void browsingDaemonRestarts() {
        b.avahi.stop();
        // Peers are known only through host B's daemon, so they must all go when it stops. They
        // return after the restart without another call to startDiscovery().
        QTRY_VERIFY_WITH_TIMEOUT(discovery->peers().isEmpty(), timeoutMs);
        b.startAvahi();
        QTRY_VERIFY_WITH_TIMEOUT(hasPeer({deviceId, "Büro.PC ✓", addressA, 8723, true}), timeoutMs);
    }

    void advertisingDaemonRestarts() {
        a.avahi.stop();
        // Here the advertising side fails while host B keeps browsing, so the peer has to vanish
        // although the local daemon is still running.
        QTRY_VERIFY_WITH_TIMEOUT(discovery->peers().isEmpty(), timeoutMs);
        a.startAvahi();
        // The helper's advertisement comes back without being asked again.
        QTRY_VERIFY_WITH_TIMEOUT(hasPeer({deviceId, "Büro.PC ✓", addressA, 8723, true}), timeoutMs);
    }

    void overLongNameIsShortenedAtACharacter() {
        // 80 bytes of two-byte characters: the instance name keeps what fits in a DNS label (63 bytes)
        // without splitting a character; "swname" carries it whole.
        const QString name(40, QChar(0xC4));
        QCOMPARE(helper.request({{"cmd", "advertise"}, {"id", deviceId}, {"name", name}, {"port", 8723}})
                     .value("event")
                     .toString(),
                 QStringLiteral("done"));
        QTRY_VERIFY_WITH_TIMEOUT(hasPeer({deviceId, name, addressA, 8723, true}), timeoutMs);
        // 31 characters take 62 bytes; a 32nd would need 64 and no longer fit in 63.
        QTRY_COMPARE_WITH_TIMEOUT(instancesOfDevice(), QStringList{name.left(31)}, timeoutMs);
    }

    void nameTakenOnThisHost() {
        // Published through host A's own daemon, the one the helper uses, so the clash is found
        // locally. It has no "id", so it never becomes a peer itself.
        netns::Daemon &other = publish({"-s", "Hall", "_sendwick._tcp", "9100", "swname=Other"}, a);
        QVERIFY(other.waitForOutput("Established"));
        expectRenamedOnCollision("Hall");
    }

    void nameTakenOnTheNetwork() {
        // Published on host B, so host A learns only over the link that the name is taken.
        netns::Daemon &other = publish({"-s", "Kitchen", "_sendwick._tcp", "9100", "swname=Other"}, b);
        QVERIFY(other.waitForOutput("Established"));
        expectRenamedOnCollision("Kitchen");
    }

    void stopAdvertisingLosesThePeer() {
        QCOMPARE(helper.request({{"cmd", "stopAdvertising"}}).value("event").toString(),
                 QStringLiteral("done"));
        // The earlier steps withdrew their own services, so the list must be empty once the device
        // is gone.
        QTRY_VERIFY_WITH_TIMEOUT(discovery->peers().isEmpty(), timeoutMs);
    }
};

int main(int argc, char **argv) {
    // Decided before the application object is created, because runHelper() makes its own and a
    // process may have only one. This choice is also why the file has its own main() instead of
    // the Qt Test macro.
    if (argc > 1 && qstrcmp(argv[1], "--lan-helper") == 0) {
        // The kernel sends SIGTERM to the helper when its parent dies, so it does not stay behind
        // after a crashed test run.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        return runHelper(argc, argv);
    }
    QCoreApplication app(argc, argv);
    LanDiscoveryTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_lan_discovery.moc"
