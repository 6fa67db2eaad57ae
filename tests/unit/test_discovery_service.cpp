/*
 * Drives a DiscoveryService against an in-memory DNS-SD layer, so that adverts, browse events and
 * refusals can be played without a network. Requests flow from the service into the fake's
 * records; events flow back as signals that the test emits with a browse id. A new service and
 * fake are made before a test function or data row runs. Events count only while their browse is
 * the current one, so a test starts discovery before it emits them. Results are read from the
 * service's accessors, its change signals and its debug lines.
 */
#include "discovery/discovery_service.h"
#include "test_support.h"
#include "utils/errors.h"

#include <QSignalSpy>
#include <QTest>
#include <set>

namespace {

// Records what the service asks of the layer and lets the test play the network's part.
class FakeDnsSd : public DnsSd {
    Q_OBJECT
public:
    // Requests in the order they arrived, across adverts and browses. A refused request throws
    // before it is noted, so it leaves no entry here.
    QStringList calls;
    // An entry lives from registration to unregistration, so the size tells how many adverts run
    // at the same time.
    std::map<Id, DnsSdRegistration> registered;
    std::set<Id> browsing;
    // The browse id and service of each resolve request. Nothing is answered from here: a test
    // that wants an answer emits serviceResolved itself.
    QList<std::pair<Id, DnsSdService>> resolveRequests;
    // Both flags work once: the call that reads its flag also clears it, so the attempt after a
    // refusal succeeds without the test resetting anything.
    bool failNextRegistration = false;
    bool failNextBrowse = false;

    QCoro::Task<Id> registerService(DnsSdRegistration registration) override {
        // The co_return below makes this a coroutine, so the exception is kept in the task and
        // reaches the service where it awaits the task, not at the call. No id is used up.
        if (std::exchange(failNextRegistration, false))
            throw NetworkError(-1, QStringLiteral("Invalid service name"));
        const Id id = nextId++;
        // Noted before the registration is moved into the map, as its name can't be relied on
        // after that.
        calls << QStringLiteral("register %1 %2").arg(id).arg(registration.name);
        registered.emplace(id, std::move(registration));
        co_return id;
    }
    QCoro::Task<void> unregisterService(Id id) override {
        calls << QStringLiteral("unregister %1").arg(id);
        // Erasing an id that isn't there does nothing, so a second unregister would show up in
        // calls alone.
        registered.erase(id);
        co_return;
    }
    QCoro::Task<Id> startBrowse(QString type) override {
        if (std::exchange(failNextBrowse, false))
            throw NetworkError(-1, QStringLiteral("Invalid service name"));
        const Id id = nextId++;
        calls << QStringLiteral("browse %1 %2").arg(id).arg(type);
        browsing.insert(id);
        co_return id;
    }
    QCoro::Task<void> stopBrowse(Id id) override {
        calls << QStringLiteral("stop browse %1").arg(id);
        browsing.erase(id);
        co_return;
    }
    void resolve(Id browse, const DnsSdService &service) override {
        resolveRequests.append({browse, service});
    }

    // Ids only grow and the set is ordered, so the last entry is the newest browse. 0 means that
    // none is running; it can't be a real id, as counting starts at 1.
    Id currentBrowse() const { return browsing.empty() ? 0 : *browsing.rbegin(); }

private:
    // Shared by adverts and browses, so one number never stands for both: advertising and then
    // browsing hands out 1 and 2.
    Id nextId = 1;
};

// Builds a service as the layer would report it. Without addresses it suits found and lost events;
// the default port is the one that expected peers and URLs carry unless a test passes its own.
DnsSdService service(const QString &name, QList<QByteArray> txt, QStringList addresses = {},
                     int port = 8723) {
    DnsSdService s;
    s.name = name;
    s.type = QStringLiteral("_sendwick._tcp");
    s.domain = QStringLiteral("local");
    s.port = port;
    s.txt = std::move(txt);
    s.addresses = std::move(addresses);
    return s;
}

// Collects debug output so that tests can check the exact lines, including that none were written.
class LogCapture {
public:
    // The lines live in a static because a message handler is a plain function pointer, and only a
    // lambda without captures converts to one. They outlast the object, so they are cleared here
    // to keep an earlier row's output away. Messages of other types are dropped while this is
    // installed.
    LogCapture() {
        lines().clear();
        previous =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
                if (type == QtDebugMsg)
                    lines().append(text);
            });
    }
    // Runs on an early return too, which is how QCOMPARE leaves a test function when it fails, so
    // the handler never stays installed after the test.
    ~LogCapture() { qInstallMessageHandler(previous); }
    static QStringList &lines() {
        static QStringList captured;
        return captured;
    }

private:
    QtMessageHandler previous = nullptr;
};

// What the task threw, if anything. (QCoro's waitFor never returns when the task throws.)
struct Outcome {
    // Null when the task ended normally.
    std::exception_ptr error;
};
// Turns an exception into an ordinary result, so that waiting ends either way. The task is taken
// by value to keep it alive in this coroutine's frame while it is suspended.
QCoro::Task<Outcome> outcomeOf(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
        // current_exception gives the exception only while it is being handled, so it has to be
        // taken inside the catch block.
        co_return Outcome{std::current_exception()};
    }
    co_return Outcome{};
}

// Keeps the list's order, so comparing the result checks the order of the peers as well as which
// ones are there.
QStringList peerIds(const QList<Peer> &peers) {
    QStringList ids;
    for (const Peer &p : peers)
        ids << p.id;
    return ids;
}

} // namespace

class DiscoveryServiceTest : public QObject {
    Q_OBJECT

    FakeDnsSd *fake = nullptr;
    // Owns the layer that the raw pointer above refers to, so that pointer is good only between
    // init and cleanup.
    std::unique_ptr<DiscoveryService> discovery;

    // Both helpers speak for the browse running at that moment. A test of late events emits the
    // signal by hand with an id it saved earlier.
    void resolved(const DnsSdService &s) { emit fake->serviceResolved(fake->currentBrowse(), s); }
    void lost(const DnsSdService &s) { emit fake->serviceLost(fake->currentBrowse(), s); }

private slots:
    void init() {
        auto dnsSd = std::make_unique<FakeDnsSd>();
        // Taken before the move below, which leaves dnsSd empty.
        fake = dnsSd.get();
        discovery = std::make_unique<DiscoveryService>(std::move(dnsSd));
    }
    // Qt Test calls this after each row, also after a failed one, so adverts and peers don't carry
    // over to the next.
    void cleanup() { discovery.reset(); }

    // The TXT entries are compared as a list, so their order counts: id, then swname, then the
    // address or the fingerprint when there is one. Without an address hint the log shows the
    // literal text <hostname>.
    void advertise_data() {
        QTest::addColumn<QString>("ip");             // empty: no address hint
        QTest::addColumn<QByteArray>("fingerprint"); // empty: none
        QTest::addColumn<QList<QByteArray>>("txt");
        QTest::addColumn<QString>("log");
        QTest::newRow("with address")
            << "192.168.1.20" << QByteArray()
            << QList<QByteArray>{"id=0a1b2c3d", "swname=Büro.PC ✓", "ip=192.168.1.20"}
            << "Advertising Büro.PC ✓ on 192.168.1.20:8723";
        QTest::newRow("without address")
            << "" << QByteArray() << QList<QByteArray>{"id=0a1b2c3d", "swname=Büro.PC ✓"}
            << "Advertising Büro.PC ✓ on <hostname>:8723";
        // 32 bytes of 0xab become 64 lower-case hexadecimal digits. The log line is the same as
        // without a certificate.
        QTest::newRow("with certificate")
            << "" << QByteArray(32, '\xab')
            << QList<QByteArray>{"id=0a1b2c3d", "swname=Büro.PC ✓", "fp=" + QByteArray(32, '\xab').toHex()}
            << "Advertising Büro.PC ✓ on <hostname>:8723";
    }
    void advertise() {
        QFETCH(QString, ip);
        QFETCH(QByteArray, fingerprint);
        QFETCH(QList<QByteArray>, txt);
        QFETCH(QString, log);
        LogCapture capture;
        // Empty cells become nullopt, so the service is given no hint at all rather than an empty
        // one.
        waitFor(discovery->advertise("0a1b2c3d", QStringLiteral("Büro.PC ✓"), 8723,
                                     ip.isEmpty() ? std::nullopt : std::optional<QString>(ip),
                                     fingerprint.isEmpty() ? std::nullopt : std::optional(fingerprint)));
        QCOMPARE(fake->registered.size(), size_t(1));
        const DnsSdRegistration &r = fake->registered.begin()->second;
        QCOMPARE(r.name, QStringLiteral("Büro.PC ✓"));
        QCOMPARE(r.type, QStringLiteral("_sendwick._tcp"));
        QCOMPARE(r.port, 8723);
        QCOMPARE(r.txt, txt);
        // Compares the whole list, so a second debug line during the call would fail the test as
        // well as a wrong one.
        QCOMPARE(LogCapture::lines(), QStringList{log});
        QVERIFY(discovery->isAdvertising());
    }

    void advertiseReplacesTheRunningAdvertisement() {
        waitFor(discovery->advertise("0a1b2c3d", "Old", 8723, QStringLiteral("10.0.0.2")));
        waitFor(discovery->advertise("0a1b2c3d", "New", 9000));
        // The order matters as much as the calls: advert 1 is withdrawn before advert 2 is
        // registered, so the two never run side by side.
        QCOMPARE(fake->calls, (QStringList{"register 1 Old", "unregister 1", "register 2 New"}));
        QCOMPARE(fake->registered.size(), size_t(1));
        QCOMPARE(fake->registered.begin()->second.port, 9000);
        waitFor(discovery->stopAdvertising());
        // Stopping when nothing is advertised has to be harmless.
        waitFor(discovery->stopAdvertising());
        QVERIFY(fake->registered.empty());
        QVERIFY(!discovery->isAdvertising());
    }

    // A layer that refuses to advertise or to browse (the Windows DNS service stopped, say) pauses LAN
    // presence with the reason, as an outage the layer reports itself does; the caller goes on. The next
    // attempt that works ends it, and stopping what was refused does too.
    void refusalIsAnOutage_data() {
        // The text in brackets is the message of the exception that the fake throws; the words
        // before it come from the service and differ between advertising and browsing.
        QTest::addColumn<bool>("browse");
        QTest::addColumn<QString>("reason");
        QTest::newRow("advertise") << false
                                   << "the system's DNS-SD service refused to advertise this device (Invalid "
                                      "service name)";
        QTest::newRow("browse") << true
                                << "the system's DNS-SD service refused to browse (Invalid service name)";
    }
    // Walks through success, refusal, success, refusal and stop for one of the two operations,
    // counting outage changes on the way.
    void refusalIsAnOutage() {
        QFETCH(bool, browse);
        QFETCH(QString, reason);
        // Makes a new task on each call, as the same operation is tried four times. Both branches
        // yield the same task type, which the conditional needs.
        const auto attempt = [&] {
            return browse ? discovery->startDiscovery() : discovery->advertise("0a1b2c3d", "Desk", 8723);
        };
        // Gets something running first. Without it, the later check that nothing is left would
        // pass even if the refused attempt had stopped nothing.
        waitFor(attempt());
        // Made after the first success, so the count starts with the refusal.
        QSignalSpy changed(discovery.get(), &DiscoveryService::outageChanged);
        (browse ? fake->failNextBrowse : fake->failNextRegistration) = true;
        // Wrapped because a refusal that came out as an exception would leave waitFor hanging
        // instead of failing the test.
        const Outcome outcome = waitFor(outcomeOf(attempt()));
        QVERIFY(!outcome.error);
        QCOMPARE(changed.size(), 1);
        QVERIFY(discovery->outage());
        QCOMPARE(discovery->outage()->reason, reason);
        QCOMPARE(discovery->outage()->remedy,
                 QStringLiteral("reconnect to the network, which makes Sendwick try again"));
        // What ran before was stopped first and nothing replaced it.
        QVERIFY(browse ? fake->browsing.empty() : fake->registered.empty());
        QVERIFY(!discovery->isAdvertising() && !discovery->isBrowsing());

        // The refused call cleared its flag, so this one goes through and ends the outage: the
        // second change.
        waitFor(attempt());
        QVERIFY(!discovery->outage());
        QCOMPARE(changed.size(), 2);

        (browse ? fake->failNextBrowse : fake->failNextRegistration) = true;
        waitFor(attempt());
        QVERIFY(discovery->outage());
        waitFor(browse ? discovery->stopDiscovery() : discovery->stopAdvertising());
        QVERIFY(!discovery->outage());
        // The second refusal is the third change, and stopping what was refused is the fourth.
        QCOMPARE(changed.size(), 4);
    }

    void foundServicesAreResolved() {
        waitFor(discovery->startDiscovery());
        const DnsSdService found = service("Desk", {});
        emit fake->serviceFound(fake->currentBrowse(), found);
        QCOMPARE(fake->resolveRequests.size(), 1);
        QCOMPARE(fake->resolveRequests[0].first, fake->currentBrowse());
        QCOMPARE(fake->resolveRequests[0].second.name, QStringLiteral("Desk"));
        // Being found only leads to a resolve request. The fake leaves that unanswered, so there
        // is no address yet and nothing to list.
        QVERIFY(discovery->peers().isEmpty());
    }

    // The "fp" of the newest advert at an address, when it is a 32-byte digest in hexadecimal.
    void advertisedFingerprint_data() {
        QTest::addColumn<QList<QByteArray>>("txt");
        QTest::addColumn<QByteArray>("fingerprint"); // empty: none
        const QByteArray digest(32, '\x5a');
        QTest::newRow("digest") << QList<QByteArray>{"id=a1", "fp=" + digest.toHex()} << digest;
        QTest::newRow("upper case") << QList<QByteArray>{"id=a1", "fp=" + digest.toHex().toUpper()} << digest;
        QTest::newRow("none") << QList<QByteArray>{"id=a1"} << QByteArray();
        // 62 digits make 31 bytes, one short of a digest.
        QTest::newRow("too short") << QList<QByteArray>{"id=a1", "fp=" + digest.toHex().left(62)}
                                   << QByteArray();
        // Has the right length of 64 characters, so a check of the length alone would let it
        // through.
        QTest::newRow("not hexadecimal")
            << QList<QByteArray>{"id=a1", "fp=" + QByteArray(64, 'z')} << QByteArray();
    }
    void advertisedFingerprint() {
        QFETCH(QList<QByteArray>, txt);
        QFETCH(QByteArray, fingerprint);
        waitFor(discovery->startDiscovery());
        // An earlier advert at the same address named another certificate.
        resolved(service(QStringLiteral("Desk"), {"id=a1", "fp=" + QByteArray(64, '1')}, {"10.0.0.8"}));
        // Same instance name and address as before, so this advert takes the earlier one's place.
        // In rows without a usable digest the answer must be none, not the earlier advert's digest
        // of ones.
        resolved(service(QStringLiteral("Desk"), txt, {"10.0.0.8"}));
        // The lookup goes by address and port together; 8723 is the default port of the service
        // helper.
        const QString url = QStringLiteral("https://10.0.0.8:8723");
        QCOMPARE(discovery->advertisedFingerprint(url).value_or(QByteArray()), fingerprint);
        QVERIFY(!discovery->advertisedFingerprint(QStringLiteral("https://10.0.0.9:8723")));
    }

    // The address is chosen in steps: a usable ip attribute wins, otherwise the first host address
    // is judged. An empty id means that no peer is expected, and then the name and host columns
    // aren't compared.
    void resolvedService_data() {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QList<QByteArray>>("txt");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("id"); // empty: no peer
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QStringList>("log");
        const QByteArray longName(250, 'x');
        QTest::newRow("ip attribute beats an IPv6 first host address")
            << "Desk" << QList<QByteArray>{"id=a1", "swname=Desk", "ip=192.168.1.20"}
            << QStringList{"fe80::1", "10.0.0.8"} << "a1"
            << "Desk"
            << "192.168.1.20" << QStringList{};
        QTest::newRow("IPv6 first host address without ip attribute")
            << "Desk" << QList<QByteArray>{"id=a1", "swname=Desk"} << QStringList{"fe80::1", "10.0.0.8"} << ""
            << ""
            << "" << QStringList{"Ignoring unreachable address fe80::1 for peer a1"};
        QTest::newRow("implausible ip falls back to the host address")
            << "Desk" << QList<QByteArray>{"id=a1", "swname=Desk", "ip=169.254.3.4"}
            << QStringList{"10.0.0.8"} << "a1"
            << "Desk"
            << "10.0.0.8" << QStringList{};
        QTest::newRow("IPv6 ip attribute falls back to the host address")
            << "Desk" << QList<QByteArray>{"id=a1", "ip=fe80::2"} << QStringList{"10.0.0.8"} << "a1"
            << "Desk"
            << "10.0.0.8" << QStringList{};
        QTest::newRow("ip attribute without host addresses")
            << "Desk" << QList<QByteArray>{"id=a1", "ip=192.168.1.20"} << QStringList{} << "a1"
            << "Desk"
            << "192.168.1.20" << QStringList{};
        // The attribute is refused and there is no host address to name in a log line.
        QTest::newRow("no address at all is ignored silently")
            << "Desk" << QList<QByteArray>{"id=a1", "ip=169.254.3.4"} << QStringList{} << ""
            << ""
            << "" << QStringList{};
        QTest::newRow("implausible host address")
            << "Desk" << QList<QByteArray>{"id=a1"} << QStringList{"169.254.9.9"} << ""
            << ""
            << "" << QStringList{"Ignoring unreachable address 169.254.9.9 for peer a1"};
        QTest::newRow("without swname the instance name is used")
            << "Büro.PC ✓" << QList<QByteArray>{"id=a1"} << QStringList{"10.0.0.8"} << "a1"
            << "Büro.PC ✓"
            << "10.0.0.8" << QStringList{};
        QTest::newRow("empty swname")
            << "Desk (2)" << QList<QByteArray>{"id=a1", "swname="} << QStringList{"10.0.0.8"} << "a1"
            << "Desk (2)"
            << "10.0.0.8" << QStringList{};
        // The bytes ff and fe never occur in UTF-8, so the value counts as missing and the
        // instance name is used.
        QTest::newRow("swname not UTF-8")
            << "Desk" << QList<QByteArray>{"id=a1", "swname=\xff\xfe"} << QStringList{"10.0.0.8"} << "a1"
            << "Desk"
            << "10.0.0.8" << QStringList{};
        // 7 bytes of "swname=" and 250 of value make 257, more than the 255 that one TXT string
        // can hold, yet the name comes through uncut.
        QTest::newRow("swname over-long")
            << "Desk" << QList<QByteArray>{"id=a1", "swname=" + longName} << QStringList{"10.0.0.8"} << "a1"
            << QString::fromLatin1(longName) << "10.0.0.8" << QStringList{};
        QTest::newRow("ip not UTF-8")
            << "Desk" << QList<QByteArray>{"id=a1", "ip=\xc0\xa8"} << QStringList{"10.0.0.8"} << "a1"
            << "Desk"
            << "10.0.0.8" << QStringList{};
        QTest::newRow("keys match in any case")
            << "Desk" << QList<QByteArray>{"ID=a1", "SwName=Laptop", "IP=192.168.1.5"} << QStringList{}
            << "a1"
            << "Laptop"
            << "192.168.1.5" << QStringList{};
        // The second id is ignored, and the entry with an empty key doesn't disturb the others.
        QTest::newRow("first of repeated keys wins")
            << "Desk" << QList<QByteArray>{"id=a1", "id=b2", "=c3"} << QStringList{"10.0.0.8"} << "a1"
            << "Desk"
            << "10.0.0.8" << QStringList{};
        // The entry is split at its first '=' only, so the rest of the text, "a=b", is the value.
        QTest::newRow("value holding '='")
            << "Desk" << QList<QByteArray>{"id=a1", "swname=a=b"} << QStringList{"10.0.0.8"} << "a1"
            << "a=b"
            << "10.0.0.8" << QStringList{};
        // Without an id a service can't become a peer, even with a good address, and nothing is
        // logged. The rows below reach the same end through an empty, missing or unreadable id.
        QTest::newRow("no id") << "Desk" << QList<QByteArray>{"swname=Desk", "ip=192.168.1.20"}
                               << QStringList{"10.0.0.8"} << ""
                               << ""
                               << "" << QStringList{};
        QTest::newRow("empty id") << "Desk" << QList<QByteArray>{"id=", "ip=192.168.1.20"}
                                  << QStringList{"10.0.0.8"} << ""
                                  << ""
                                  << "" << QStringList{};
        QTest::newRow("id without value")
            << "Desk" << QList<QByteArray>{"id", "ip=192.168.1.20"} << QStringList{"10.0.0.8"} << ""
            << ""
            << "" << QStringList{};
        QTest::newRow("id not UTF-8")
            << "Desk" << QList<QByteArray>{"id=\x80\x81", "ip=192.168.1.20"} << QStringList{"10.0.0.8"} << ""
            << ""
            << "" << QStringList{};
        QTest::newRow("no TXT record") << "Desk" << QList<QByteArray>{} << QStringList{"10.0.0.8"} << ""
                                       << ""
                                       << "" << QStringList{};
    }
    void resolvedService() {
        QFETCH(QString, instance);
        QFETCH(QList<QByteArray>, txt);
        QFETCH(QStringList, addresses);
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, host);
        QFETCH(QStringList, log);
        waitFor(discovery->startDiscovery());
        // Made after discovery has started, because starting resets the list and announces that as
        // well.
        QSignalSpy changed(discovery.get(), &DiscoveryService::peersChanged);
        LogCapture capture;
        // The port differs from the helper's default, which shows that the peer's port is taken
        // from the service.
        resolved(service(instance, txt, addresses, 8724));
        // Checked before the branch, so that ignored services have their log line compared too.
        QCOMPARE(LogCapture::lines(), log);
        if (id.isEmpty()) {
            QVERIFY(discovery->peers().isEmpty());
            QCOMPARE(changed.count(), 0);
            return;
        }
        const QList<Peer> expected{Peer{id, name, host, 8724, true}};
        QCOMPARE(discovery->peers(), expected);
        QCOMPARE(changed.count(), 1);
        // The signal carries the new list itself: the first argument of the first emission.
        QCOMPARE(changed[0][0].value<QList<Peer>>(), expected);
    }

    void resolvingAgainReplacesInPlace() {
        waitFor(discovery->startDiscovery());
        resolved(service("A", {"id=a1"}, {"10.0.0.1"}));
        resolved(service("B", {"id=b2"}, {"10.0.0.2"}));
        QSignalSpy changed(discovery.get(), &DiscoveryService::peersChanged);
        const QList<Peer> before = discovery->peers();
        resolved(service("A", {"id=a1", "swname=A2"}, {"10.0.0.9"}, 9000));
        // The peer a1 was resolved last but stays first, with its name, host and port renewed.
        QCOMPARE(discovery->peers(), (QList<Peer>{{"a1", "A2", "10.0.0.9", 9000, true}, before[1]}));
        // A replacement is announced once, not as a removal followed by an addition.
        QCOMPARE(changed.count(), 1);
        // A reader holding the earlier list keeps it as it was.
        QCOMPARE(before[0].host, QStringLiteral("10.0.0.1"));
    }

    void lostRemovesById() {
        waitFor(discovery->startDiscovery());
        resolved(service("A", {"id=a1"}, {"10.0.0.1"}));
        resolved(service("B", {"id=b2"}, {"10.0.0.2"}));
        QSignalSpy changed(discovery.get(), &DiscoveryService::peersChanged);
        lost(service("A", {"id=a1"}));
        QCOMPARE(peerIds(discovery->peers()), QStringList{"b2"});
        // A device not listed: the list is assigned again all the same.
        lost(service("C", {"id=c3"}));
        QCOMPARE(peerIds(discovery->peers()), QStringList{"b2"});
        // Without an id there is nothing to remove and nothing to tell.
        lost(service("B", {}));
        QCOMPARE(peerIds(discovery->peers()), QStringList{"b2"});
        // One for the loss of A, one for C and none for the advert without an id.
        QCOMPARE(changed.count(), 2);
    }

    void earlierNameLostAfterARenameKeepsThePeer() {
        waitFor(discovery->startDiscovery());
        resolved(service("Old", {"id=a1", "swname=Old"}, {"10.0.0.1"}));
        resolved(service("New", {"id=a1", "swname=New"}, {"10.0.0.1"}));
        // Both adverts carry a1, so the id alone can't tell which one went. The instance name
        // does: only what "Old" announced is dropped.
        lost(service("Old", {"id=a1", "swname=Old"}));
        QCOMPARE(discovery->peers(), (QList<Peer>{{"a1", "New", "10.0.0.1", 8723, true}}));
        lost(service("New", {"id=a1", "swname=New"}));
        QVERIFY(discovery->peers().isEmpty());
    }

    // Two adverts carry one id: the device itself and something posing as it (or the device on two
    // networks). Both addresses stay known, newest first, so the one that proves itself can be used;
    // the list shows the id once, and losing one advert keeps the other.
    void twoAdvertsOfOneIdKeepBothAddresses() {
        waitFor(discovery->startDiscovery());
        resolved(service("Desk", {"id=a1", "swname=Desk"}, {"10.0.0.1"}));
        resolved(service("B", {"id=b2"}, {"10.0.0.2"}));
        // The same id under another instance name is a second advert, not a replacement for the
        // first.
        resolved(service("Desk #2", {"id=a1", "swname=Desk"}, {"10.0.0.66"}, 9000));
        const Peer real{"a1", "Desk", "10.0.0.1", 8723, true};
        const Peer other{"a1", "Desk", "10.0.0.66", 9000, true};
        const Peer b{"b2", "B", "10.0.0.2", 8723, true};
        // The id keeps the place where it was first seen, ahead of b2, and shows its newest
        // advert. The sightings list both adverts of a1 before b2.
        QCOMPARE(discovery->peers(), (QList<Peer>{other, b}));
        QCOMPARE(discovery->sightings(), (QList<Peer>{other, real, b}));

        // Resolving the older advert again makes it the newest.
        resolved(service("Desk", {"id=a1", "swname=Desk"}, {"10.0.0.1"}));
        // The advert moves to the front of its id's sightings and isn't added twice: there are
        // still three entries.
        QCOMPARE(discovery->peers(), (QList<Peer>{real, b}));
        QCOMPARE(discovery->sightings(), (QList<Peer>{real, other, b}));

        lost(service("Desk", {"id=a1"}));
        QCOMPARE(discovery->peers(), (QList<Peer>{other, b}));
        QCOMPARE(discovery->sightings(), (QList<Peer>{other, b}));
        lost(service("Desk #2", {"id=a1"}));
        QCOMPARE(discovery->peers(), (QList<Peer>{b}));
        QCOMPARE(discovery->sightings(), (QList<Peer>{b}));
    }

    void startDiscoveryStartsFromAnEmptyList() {
        waitFor(discovery->startDiscovery());
        // Kept so that events can be sent under this id after the browse has been replaced.
        const auto first = fake->currentBrowse();
        resolved(service("A", {"id=a1"}, {"10.0.0.1"}));
        QSignalSpy changed(discovery.get(), &DiscoveryService::peersChanged);
        waitFor(discovery->startDiscovery());
        QCOMPARE(changed.count(), 1);
        // The one change announced is the emptying of the list, so listeners don't go on showing
        // peers of the earlier browse.
        QVERIFY(changed[0][0].value<QList<Peer>>().isEmpty());
        QVERIFY(!fake->browsing.count(first));
        QCOMPARE(fake->browsing.size(), size_t(1));
        // Late events of the stopped browse are not taken.
        emit fake->serviceResolved(first, service("A", {"id=a1"}, {"10.0.0.1"}));
        emit fake->serviceFound(first, service("A", {}));
        // Both events carry the old id, so the first adds no peer and the second asks for no
        // resolve.
        QVERIFY(discovery->peers().isEmpty());
        QVERIFY(fake->resolveRequests.isEmpty());
        // An event under the new browse's id is still taken, so it was the id that kept the others
        // out.
        resolved(service("B", {"id=b2"}, {"10.0.0.2"}));
        QCOMPARE(peerIds(discovery->peers()), QStringList{"b2"});
    }

    void stopDiscoveryKeepsTheList() {
        waitFor(discovery->startDiscovery());
        // Saved before stopping, as the fake reports 0 once no browse is running.
        const auto browse = fake->currentBrowse();
        resolved(service("A", {"id=a1"}, {"10.0.0.1"}));
        waitFor(discovery->stopDiscovery());
        QVERIFY(fake->browsing.empty());
        QVERIFY(!discovery->isBrowsing());
        emit fake->serviceLost(browse, service("A", {"id=a1"}));
        // The loss came under a stopped browse, so it must not touch the list that was kept.
        QCOMPARE(peerIds(discovery->peers()), QStringList{"a1"});
    }

    void disposeStopsEverythingAndDropsListeners() {
        waitFor(discovery->advertise("0a1b2c3d", "Desk", 8723));
        waitFor(discovery->startDiscovery());
        // Counting begins before dispose, so a notification sent while things are being stopped
        // would show, as well as one from the remove that follows.
        int notified = 0;
        connect(discovery.get(), &DiscoveryService::peersChanged, this, [&] { ++notified; });
        waitFor(discovery->dispose());
        QVERIFY(fake->registered.empty());
        QVERIFY(fake->browsing.empty());
        discovery->remove("a1");
        QCOMPARE(notified, 0);
    }
};

// Supplies a QCoreApplication without a display. The moc file is included below because classes
// with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(DiscoveryServiceTest)
#include "test_discovery_service.moc"
