/*
 * Checks how the list of nearby and saved devices is built and worded, and how pairing with one of
 * them runs. The list tests fill PeerSections::Inputs with peers and callbacks, hand them to
 * setInputs() and read the merged rows back through the model's roles. The pairing tests drive
 * PairingFlow through a rig whose backend callbacks stand in for the network and the token store
 * and record what they were asked. One test uses a real AppState with a refused local port, to
 * follow a failed load from the file list back to the device's row.
 */
#include "app_state.h"
#include "receiving/client_service.h"
#include "receiving/peer_addressing.h"
#include "test_support.h"
#include "ui/client/browse_model.h"
#include "ui/client/pairing_flow.h"
#include "ui/client/peer_sections.h"
#include "ui/client/receive_values.h"
#include "utils/errors.h"

#include <QHostAddress>
#include <QMetaEnum>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

// Lets an optional string be a test column, which pairingStopsSilently needs to tell a cancelled
// dialog from an empty PIN.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
// The default host and the fixed port reappear in expected subtitles and in the rig's base URL, so
// a change here has to be made there too.
Peer peer(const QString &id, const QString &name, bool onLan = false,
          const QString &host = QStringLiteral("10.0.0.9")) {
    return Peer{id, name, host, 8723, onLan};
}

// Flattens a list to strings so that one comparison covers order, duplicates and the LAN flag: a
// discovered b0000001 before a saved a0000001 reads "b0000001@lan", "a0000001".
QStringList ids(const QList<Peer> &peers) {
    QStringList out;
    for (const Peer &p : peers)
        out << p.id + (p.onLan ? QStringLiteral("@lan") : QString());
    return out;
}

// A pairing flow whose host answers as the test says, recording what was asked of it.
struct PairingRig {
    // Reset to empty, it plays a device for which no address was found.
    std::optional<QString> baseUrl = QStringLiteral("http://10.0.0.9:8723");
    // Runs inside the pairing call, so a test makes the request fail by putting in a function that
    // throws.
    std::function<QString()> answer = [] { return QStringLiteral("tok"); };
    // Empty by default, which means storing works; a test that sets it throws from it.
    std::function<void()> storeFails;
    bool shown = true;
    // This and the next flag change the screen while the request is under way, after the flow has
    // passed its checks at the start.
    bool hideWhilePairing = false;
    bool leaveTabWhilePairing = false;
    QString deviceName = QStringLiteral("Desk");
    QStringList messages;
    QList<QStringList> pairCalls;
    QList<QPair<QString, QString>> stored;
    // Being the last member it is destroyed first, while the fields its callbacks refer to still
    // exist.
    PairingFlow flow;

    PairingRig() {
        // The callbacks capture this and read the fields when called, so a test can change a field
        // after the rig is built and the flow sees the new value.
        PairingFlow::Backend b;
        b.resolveBaseUrl = [this](const Peer &) { return baseUrl; };
        // The strings are taken by value so that they live in the coroutine's own frame and not in
        // the caller's.
        b.pair = [this](QString url, QString pin, QString id, QString name) -> QCoro::Task<QString> {
            // Recorded before answer() can throw, so an empty list means that no request was made,
            // not that one failed.
            pairCalls.append({url, pin, id, name});
            if (hideWhilePairing)
                shown = false;
            if (leaveTabWhilePairing)
                flow.setPageShown(false);
            // An exception from answer() is kept in the task and thrown again where the flow
            // awaits it.
            co_return answer();
        };
        b.savePaired = [this](Peer p, QString token) -> QCoro::Task<void> {
            if (storeFails)
                storeFails();
            // Reached only if storeFails did not throw, so a failed store leaves this list empty.
            stored.append({p.id, token});
            co_return;
        };
        b.deviceId = [] { return QStringLiteral("0000aaaa"); };
        b.deviceName = [this] { return deviceName; };
        b.shown = [this](const QString &) { return shown; };
        b.notify = [this](const QString &text) { messages << text; };
        flow.setBackend(b);
    }
};
} // namespace

class DiscoverModelTest : public QObject {
    Q_OBJECT

private slots:
    void mergeAndOrder_data() {
        QTest::addColumn<QList<Peer>>("saved");
        QTest::addColumn<QList<Peer>>("discovered");
        QTest::addColumn<QStringList>("expected");
        const QList<Peer> none;
        // The own id is the third argument that the test gives to merge(), "self0001".
        QTest::newRow("own advertisement is never listed")
            << none << QList<Peer>{peer("self0001", "Me"), peer("b0000001", "Other")}
            << QStringList{"b0000001@lan"};
        // The two records are matched by id. The discovered one comes in with its LAN flag off and
        // leaves with it on, so merge() sets the flag from the list a peer was in.
        QTest::newRow("saved and discovered listed once, as discovered")
            << QList<Peer>{peer("a0000001", "Laptop")}
            << QList<Peer>{peer("a0000001", "Laptop", false, "10.1.1.1")} << QStringList{"a0000001@lan"};
        // By name alone "alpha" would come before "Beta"; being on the LAN outranks the name.
        QTest::newRow("LAN first, whatever the name")
            << QList<Peer>{peer("a0000001", "alpha")} << QList<Peer>{peer("b0000001", "Beta")}
            << QStringList{"b0000001@lan", "a0000001"};
        QTest::newRow("names ignore case within a group")
            << none << QList<Peer>{peer("b0000001", "beta"), peer("a0000001", "Alpha")}
            << QStringList{"a0000001@lan", "b0000001@lan"};
        // Compared by character code "Yak" would lead, since capitals sort before small letters;
        // ignoring case the order is ant, Yak, zed.
        QTest::newRow("away peers ordered too")
            << QList<Peer>{peer("c0000001", "zed"), peer("d0000001", "Yak"), peer("e0000001", "ant")} << none
            << QStringList{"e0000001", "d0000001", "c0000001"};
        QTest::newRow("saved own id dropped as well")
            << QList<Peer>{peer("self0001", "Me")} << none << QStringList{};
    }
    void mergeAndOrder() {
        QFETCH(QList<Peer>, saved);
        QFETCH(QList<Peer>, discovered);
        QFETCH(QStringList, expected);
        QCOMPARE(ids(PeerSections::merge(saved, discovered, QStringLiteral("self0001"))), expected);
    }

    // A saved address may be out of date, so for a device in both lists the discovered host
    // replaces the saved one.
    void mergeKeepsLiveAddress() {
        const auto merged =
            PeerSections::merge({peer("a0000001", "Laptop", false, "10.0.0.1")},
                                {peer("a0000001", "Laptop", true, "192.168.1.7")}, "self0001");
        QCOMPARE(merged.size(), 1);
        QCOMPARE(merged.first().host, QStringLiteral("192.168.1.7"));
        QVERIFY(merged.first().onLan);
    }

    // Being on the LAN decides first, then pairing chooses between Browse and Pair. An away device
    // needs both a token and a relay to be reachable; otherwise its row is disabled and a tap does
    // nothing.
    void rowCases_data() {
        QTest::addColumn<bool>("onLan");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<bool>("autoOn");
        QTest::addColumn<bool>("relay");
        QTest::addColumn<QString>("reach"); // enumerator names
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("tap");
        QTest::newRow("LAN paired") << true << true << false << false << "Lan"
                                    << "10.0.0.9 · Paired" << true << "Browse";
        // The relay is configured here but makes no difference, because the device is on the LAN.
        QTest::newRow("LAN unpaired") << true << false << false << true << "Lan"
                                      << "10.0.0.9 · Tap to pair" << true << "Pair";
        // The auto-download note depends on its setting and not on pairing, so it is added to the
        // subtitle of an unpaired device too.
        QTest::newRow("LAN unpaired, auto-download left on")
            << true << false << true << false << "Lan"
            << "10.0.0.9 · Tap to pair · Auto-download on" << true << "Pair";
        QTest::newRow("away, paired, relay") << false << true << false << true << "Relay"
                                             << "Available over the internet" << true << "Browse";
        QTest::newRow("away, paired, relay, auto")
            << false << true << true << true << "Relay"
            << "Available over the internet · Auto-download on" << true << "Browse";
        QTest::newRow("away, paired, no relay") << false << true << false << false << "Offline"
                                                << "Offline" << false << "None";
        // A configured relay is not enough: without a token the device counts as offline.
        QTest::newRow("away, token missing") << false << false << false << true << "Offline"
                                             << "Offline" << false << "None";
        QTest::newRow("offline with auto") << false << false << true << true << "Offline"
                                           << "Offline · Auto-download on" << false << "None";
    }
    void rowCases() {
        QFETCH(bool, onLan);
        QFETCH(bool, paired);
        QFETCH(bool, autoOn);
        QFETCH(bool, relay);
        QFETCH(QString, reach);
        QFETCH(QString, subtitle);
        QFETCH(bool, enabled);
        QFETCH(QString, tap);

        PeerSections sections;
        // The peer goes into just one of the two lists, and that alone tells the model whether it
        // is on the LAN.
        PeerSections::Inputs in;
        (onLan ? in.discovered : in.saved).append(peer("a0000001", "Laptop"));
        in.ownId = QStringLiteral("self0001");
        // These lambdas refer to the fetched locals, which are declared before the model and so
        // outlive it.
        in.paired = [&](const QString &) { return paired; };
        in.autoOn = [&](const QString &) { return autoOn; };
        in.relayConfigured = relay;
        sections.setInputs(in);

        QCOMPARE(sections.rowCount(), 1);
        const QModelIndex row = sections.index(0);
        QCOMPARE(row.data(PeerSections::NameRole).toString(), QStringLiteral("Laptop"));
        // The role carries the enumerator as an int; valueToKey() turns it back into its name, so
        // the table can say "Relay" and a mismatch is readable.
        QCOMPARE(
            QMetaEnum::fromType<PeerReach::Value>().valueToKey(row.data(PeerSections::ReachRole).toInt()),
            reach);
        QCOMPARE(row.data(PeerSections::SubtitleRole).toString(), subtitle);
        QCOMPARE(row.data(PeerSections::EnabledRole).toBool(), enabled);
        QCOMPARE(QMetaEnum::fromType<PeerTap::Value>().valueToKey(row.data(PeerSections::TapRole).toInt()),
                 tap);
        QCOMPARE(row.data(PeerSections::PairedRole).toBool(), paired);
        // The menu label follows the auto-download setting alone, whatever the reach or pairing of
        // the row.
        QCOMPARE(row.data(PeerSections::AutoMenuLabelRole).toString(),
                 autoOn ? QStringLiteral("Auto-download settings")
                        : QStringLiteral("Auto-download new files…"));
    }

    // A device that the relay did not reach when last tried (it stopped sharing) is not said to be
    // available; the row tells when it was tried and can be tapped to try again. Reaching it again
    // through the relay takes the note away.
    void relayThatDidNotReachTheDeviceIsShown() {
        // Keeps the settings out of the user's own configuration. Declared before the state, it is
        // removed after the state is destroyed.
        QTemporaryDir dir;
        AppState state(makeTestSettings(dir.filePath("config")));
        QTcpServer closed; // a port that nothing answers on once closed
        // Without a port argument listen() lets the system choose a free one, so the test does not
        // depend on a fixed number.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString relay = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        // The relay has to be set, and the tablet saved with a token, for its row to start as
        // available over the internet.
        state.settings()->prefs()->setValue(QStringLiteral("relay_url"), relay);
        // Its last known address refuses too, at once.
        const Peer tablet{QStringLiteral("7ab1e700"), QStringLiteral("Travel Tablet"),
                          QStringLiteral("127.0.0.1"), int(closed.serverPort()), false};
        runTask(state.savePeerPaired(tablet, QStringLiteral("76543210fedcba9876543210")));
        PeerSections sections;
        // Here the rows come from the application state and not from setInputs(), so they must
        // follow what the page load reports to it.
        sections.setAppState(&state);
        QCOMPARE(sections.rows().first().subtitle(), QStringLiteral("Available over the internet"));

        // The relay's address comes last among a device's base URLs, as the next line confirms.
        const QString relayBase = state.addressing()->baseUrls(tablet).last();
        QCOMPARE(state.addressing()->relayBaseFor(tablet.id), std::optional(relayBase));
        BrowseModel page;
        page.setAppState(&state);
        page.setPeer(tablet);
        const auto shown = [](const QTime &at) {
            return "Not reached over the internet at " + at.toString(QStringLiteral("HH:mm")) +
                   " — tap to try again";
        };
        // The note shows the time to the minute, and the minute may turn during the load. A load
        // from 10:59 to 11:00 may leave either time, so the text is built before and after and
        // both are accepted.
        const QString before = shown(QTime::currentTime());
        runTask(page.load());
        QCOMPARE(page.body(), BrowseBody::Error);
        const QString after = shown(QTime::currentTime());
        // Fetched again after the load, since the earlier rows were read before the failure was
        // known.
        const PeerRow row = sections.rows().first();
        QVERIFY2(row.subtitle() == before || row.subtitle() == after, qPrintable(row.subtitle()));
        QVERIFY(row.enabled());
        QCOMPARE(row.tap(), PeerTap::Browse);

        // Emitted by hand in place of a successful request. It carries the relay's base URL, which
        // tells that the device was reached that way and not directly.
        emit state.client()->proofPassed(relayBase, tablet.id);
        QCOMPARE(sections.rows().first().subtitle(), QStringLiteral("Available over the internet"));
    }

    // A host that refused the saved token (a new PIN there): the row says so and a tap asks for the PIN.
    void refusedTokenAsksForThePinAgain_data() {
        QTest::addColumn<bool>("onLan");
        QTest::addColumn<bool>("autoOn");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("tap");
        QTest::newRow("on the LAN") << true << false << "10.0.0.9 · Pairing needed — tap to pair" << true
                                    << "Pair";
        // The setting is still on, but the note says "paused" instead of "on" while the token is
        // refused.
        QTest::newRow("on the LAN, auto-download on")
            << true << true << "10.0.0.9 · Pairing needed — tap to pair · Auto-download paused" << true
            << "Pair";
        // A relay is configured in this test, yet the row stays disabled: pairing again needs the
        // same network.
        QTest::newRow("away") << false << false << "Pairing needed — pair again on the same network" << false
                              << "None";
    }
    void refusedTokenAsksForThePinAgain() {
        QFETCH(bool, onLan);
        QFETCH(bool, autoOn);
        QFETCH(QString, subtitle);
        QFETCH(bool, enabled);
        QFETCH(QString, tap);
        PeerSections sections;
        PeerSections::Inputs in;
        (onLan ? in.discovered : in.saved).append(peer("a0000001", "Laptop"));
        in.ownId = QStringLiteral("self0001");
        // The old token is still stored, so the device counts as paired; pairingNeeded overrides
        // that and turns the tap from Browse into Pair.
        in.paired = [](const QString &) { return true; };
        in.autoOn = [&](const QString &) { return autoOn; };
        in.relayConfigured = true;
        in.pairingNeeded = [](const QString &id) { return id == QLatin1String("a0000001"); };
        sections.setInputs(in);
        const QModelIndex row = sections.index(0);
        QCOMPARE(row.data(PeerSections::SubtitleRole).toString(), subtitle);
        QCOMPARE(row.data(PeerSections::EnabledRole).toBool(), enabled);
        QCOMPARE(QMetaEnum::fromType<PeerTap::Value>().valueToKey(row.data(PeerSections::TapRole).toInt()),
                 tap);
        QVERIFY(row.data(PeerSections::PairingNeededRole).toBool());
        // Its menu (Forget device) stays.
        QVERIFY(row.data(PeerSections::PairedRole).toBool());
    }

    void emptyListAndRebuild() {
        PeerSections sections;
        QSignalSpy rebuilt(&sections, &PeerSections::rowsChanged);
        PeerSections::Inputs in;
        in.ownId = QStringLiteral("self0001");
        // The only discovered device is this one itself, so the list is empty although the input
        // is not.
        in.discovered = {peer("self0001", "Me")};
        in.paired = [](const QString &) { return false; };
        in.autoOn = in.paired;
        sections.setInputs(in);
        QVERIFY(sections.empty());
        // The own advertisement is still among the discovered peers, so the second rebuild has to
        // drop it again while adding the laptop.
        in.saved = {peer("a0000001", "Laptop")};
        sections.setInputs(in);
        QVERIFY(!sections.empty());
        QVERIFY(sections.contains(QStringLiteral("a0000001")));
        QVERIFY(!sections.contains(QStringLiteral("self0001")));
        // One signal for each setInputs(), including the first, which left the list as empty as it
        // was.
        QCOMPARE(rebuilt.count(), 2);
        // The row hands QML the record it shows, for the file list or the pairing flow.
        QCOMPARE(ReceiveValues::toPeer(sections.index(0).data(PeerSections::PeerRole).toMap()),
                 peer("a0000001", "Laptop"));
    }

    // Without LAN discovery the tab says so, in place of the empty list's hint or above the saved devices.
    void discoveryOutageIsTold_data() {
        QTest::addColumn<bool>("outage");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("emptyTitle");
        QTest::addColumn<QString>("notice");
        // Built from the outage's two texts: the reason follows the colon, and the remedy follows
        // "can't be found;". A change to either text below has to be made here too.
        const QString notice =
            "LAN discovery is unavailable: avahi-daemon is not running. Devices on this network "
            "can't be found; start it with \"sudo systemctl enable --now avahi-daemon\".";
        QTest::newRow("working, nothing found") << false << false << "Looking for devices…"
                                                << "";
        QTest::newRow("working, a saved device") << false << true << "Looking for devices…"
                                                 << "";
        QTest::newRow("unavailable, nothing found")
            << true << false << "LAN discovery is unavailable" << notice;
        // The title for an empty list is checked even with a device listed: it follows the outage,
        // not the number of rows.
        QTest::newRow("unavailable, a saved device")
            << true << true << "LAN discovery is unavailable" << notice;
    }
    void discoveryOutageIsTold() {
        QFETCH(bool, outage);
        QFETCH(bool, listed);
        QFETCH(QString, emptyTitle);
        QFETCH(QString, notice);
        PeerSections sections;
        PeerSections::Inputs in;
        in.ownId = QStringLiteral("self0001");
        if (listed)
            in.saved = {peer("a0000001", "Laptop")};
        if (outage)
            in.discoveryOutage = DnsSdOutage{"avahi-daemon is not running",
                                             "start it with \"sudo systemctl enable --now avahi-daemon\""};
        sections.setInputs(in);
        QCOMPARE(sections.empty(), !listed);
        QCOMPARE(sections.emptyTitle(), emptyTitle);
        QCOMPARE(sections.discoveryNotice(), notice);
        // The usual advice about the other device gives way during an outage, when following it
        // would not help.
        QCOMPARE(sections.emptyText().startsWith(QStringLiteral("Make sure another device")), !outage);
    }

    void pinDialogResult_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("result");
        QTest::newRow("digits") << "123456"
                                << "123456";
        QTest::newRow("spaces around") << "  123456 "
                                       << "123456";
        QTest::newRow("only spaces") << "   "
                                     << "";
        // Only the spaces around the PIN are removed; other characters are left for the host to
        // judge.
        QTest::newRow("letters kept") << "12ab56"
                                      << "12ab56";
    }
    void pinDialogResult() {
        QFETCH(QString, typed);
        QFETCH(QString, result);
        QCOMPARE(PairingFlow::pinResult(typed), result);
        QCOMPARE(PairingFlow::dialogTitle(QStringLiteral("Laptop")), QStringLiteral("Pair with Laptop"));
        QCOMPARE(PairingFlow().pinLength(), 6);
    }

    // "stored" is also what run() is expected to return, and "opened" tells whether the file list
    // is asked for. The last two rows differ in these: pairing succeeded, but the person has moved
    // on.
    void pairingOutcomes_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("opened");
        QTest::newRow("success") << "ok"
                                 << "" << true << true;
        QTest::newRow("no address") << "unreachable"
                                    << "Laptop is not reachable." << false << false;
        QTest::newRow("wrong PIN") << "wrongPin"
                                   << "Incorrect PIN." << false << false;
        // The exception carries 30 seconds beside its text, and the flow words them as "0:30".
        QTest::newRow("host locked") << "locked"
                                     << "Too many wrong PINs. Try again in 0:30." << false << false;
        QTest::newRow("time-out") << "timeout"
                                  << "Could not reach Laptop." << false << false;
        // Failures other than a PairException, be it a time-out, a bad answer or a full disk, give
        // the same general message.
        QTest::newRow("malformed answer") << "malformed"
                                          << "Could not reach Laptop." << false << false;
        // The host did accept the PIN, but without a saved token the pairing is reported as
        // failed.
        QTest::newRow("storing fails") << "storeFails"
                                       << "Could not reach Laptop." << false << false;
        // The token is saved even so, since the host has already granted it; only the opening of
        // the file list is dropped.
        QTest::newRow("row gone during request") << "hidden"
                                                 << "" << true << false;
        QTest::newRow("other tab shown when it ends") << "otherTab"
                                                      << "" << true << false;
    }
    void pairingOutcomes() {
        QFETCH(QString, scenario);
        QFETCH(QString, message);
        QFETCH(bool, stored);
        QFETCH(bool, opened);
        PairingRig rig;
        if (scenario == "unreachable")
            rig.baseUrl.reset();
        else if (scenario == "wrongPin")
            rig.answer = []() -> QString { throw PairException(QStringLiteral("Incorrect PIN.")); };
        else if (scenario == "locked")
            rig.answer = []() -> QString { throw PairException(QStringLiteral("Too many wrong PINs."), 30); };
        else if (scenario == "timeout")
            rig.answer = []() -> QString { throw NetworkError(5, QStringLiteral("Connection timed out")); };
        else if (scenario == "malformed")
            rig.answer = []() -> QString {
                throw AppError(QStringLiteral("Pairing answer without a token."));
            };
        else if (scenario == "storeFails")
            rig.storeFails = [] { throw FileSystemError(QStringLiteral("disk full")); };
        else if (scenario == "hidden")
            rig.hideWhilePairing = true;
        else if (scenario == "otherTab")
            rig.leaveTabWhilePairing = true;
        // Set up before the run, because a spy does not see signals emitted before it exists.
        QSignalSpy open(&rig.flow, &PairingFlow::openBrowse);

        // begin() was not called, so no dialog is open and failures arrive through notify(). The
        // spaces around the PIN must be gone by the time it is sent.
        const bool ok = runTask(rig.flow.run(peer("a0000001", "Laptop", true), QStringLiteral(" 123456 ")));

        QCOMPARE(ok, stored);
        QCOMPARE(rig.messages, message.isEmpty() ? QStringList() : QStringList{message});
        QCOMPARE(rig.stored.size(), stored ? 1 : 0);
        QCOMPARE(open.count(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(open.first().first().toMap().value("id").toString(), QStringLiteral("a0000001"));
        if (scenario == "ok") {
            // The extra parentheses keep the macro from splitting the braced list at its commas.
            QCOMPARE(rig.pairCalls.first(),
                     (QStringList{"http://10.0.0.9:8723", "123456", "0000aaaa", "Desk"}));
            QCOMPARE(rig.stored.first().second, QStringLiteral("tok"));
        }
    }

    // Nothing is sent when the dialog gives nothing worth sending, or the row already left.
    void pairingStopsSilently_data() {
        // No value means the dialog was cancelled; an empty string means it was accepted with
        // nothing typed.
        QTest::addColumn<std::optional<QString>>("pin");
        QTest::addColumn<bool>("shown");
        QTest::newRow("cancelled") << std::optional<QString>() << true;
        QTest::newRow("empty") << std::optional<QString>(QString()) << true;
        QTest::newRow("spaces") << std::optional<QString>(QStringLiteral("   ")) << true;
        // The PIN is good, but the row is already gone before the request, so nothing is sent. In
        // pairingOutcomes the row goes during the request and the token is kept.
        QTest::newRow("row gone") << std::optional<QString>(QStringLiteral("123456")) << false;
    }
    void pairingStopsSilently() {
        QFETCH(std::optional<QString>, pin);
        QFETCH(bool, shown);
        PairingRig rig;
        rig.shown = shown;
        QVERIFY(!runTask(rig.flow.run(peer("a0000001", "Laptop", true), pin)));
        QVERIFY(rig.pairCalls.isEmpty());
        QVERIFY(rig.messages.isEmpty());
    }

    // With the dialog open, a failure stays in it: the text under the field, the digits selected for
    // retyping, the time left while the host locks pairing; only success closes it.
    void failureKeepsTheDialogOpen_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("locked");
        QTest::newRow("wrong PIN") << "wrongPin"
                                   << "Incorrect PIN." << false;
        // 90 seconds are worded as "1:30". This is the one failure here that also sets locked().
        QTest::newRow("host locked") << "locked"
                                     << "Too many wrong PINs. Try again in 1:30." << true;
        QTest::newRow("time-out") << "timeout"
                                  << "Could not reach Laptop." << false;
        QTest::newRow("success") << "ok"
                                 << "" << false;
    }
    void failureKeepsTheDialogOpen() {
        QFETCH(QString, scenario);
        QFETCH(QString, error);
        QFETCH(bool, locked);
        PairingRig rig;
        if (scenario == "wrongPin")
            rig.answer = []() -> QString { throw PairException(QStringLiteral("Incorrect PIN.")); };
        else if (scenario == "locked")
            rig.answer = []() -> QString { throw PairException(QStringLiteral("Too many wrong PINs."), 90); };
        else if (scenario == "timeout")
            rig.answer = []() -> QString { throw NetworkError(5, QStringLiteral("Connection timed out")); };
        QSignalSpy closed(&rig.flow, &PairingFlow::paired);
        QSignalSpy retype(&rig.flow, &PairingFlow::retype);
        // Marks the dialog as open, which sends a failure to error() and retype() instead of
        // notify().
        rig.flow.begin();
        const bool ok = runTask(rig.flow.run(peer("a0000001", "Laptop", true), QStringLiteral("123456")));
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(rig.flow.dialogOpen(), !ok);
        QCOMPARE(closed.count(), ok ? 1 : 0);
        // Each failure asks once for retyping, the lock and the time-out included.
        QCOMPARE(retype.count(), ok ? 0 : 1);
        QVERIFY(rig.messages.isEmpty());
        // The flow must be free again after a failure too, or the person could not try another
        // PIN.
        QVERIFY(!rig.flow.busy());
        QCOMPARE(rig.flow.error(), error);
        QCOMPARE(rig.flow.locked(), locked);
        // Reopening the dialog clears an old failure, but not a lock that still runs.
        rig.flow.cancel();
        rig.flow.begin();
        // After a wrong PIN or a time-out the new dialog starts without text; under a lock it
        // shows the wait again.
        QCOMPARE(rig.flow.error(), locked ? error : QString());
    }

    // Seconds are padded to two digits and minutes are not: 7 gives "0:07" and 600 gives "10:00".
    void lockTextCountsMinutesAndSeconds_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("seconds") << 7 << "Too many wrong PINs. Try again in 0:07.";
        QTest::newRow("minutes") << 600 << "Too many wrong PINs. Try again in 10:00.";
    }
    void lockTextCountsMinutesAndSeconds() {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(PairingFlow::lockText(seconds), text);
    }

    void pairingSendsDefaultName() {
        PairingRig rig;
        // With no device name set, the flow sends "My Device" so that the host has something to
        // show.
        rig.deviceName.clear();
        runTask(rig.flow.run(peer("a0000001", "Laptop", true), QStringLiteral("12ab56")));
        // A recorded call holds URL, PIN, device id and device name in that order, so 1 is the PIN
        // and 3 the name.
        QCOMPARE(rig.pairCalls.first().at(1), QStringLiteral("12ab56"));
        QCOMPARE(rig.pairCalls.first().at(3), QStringLiteral("My Device"));
    }
};

QTEST_GUILESS_MAIN(DiscoverModelTest)
#include "test_discover_model.moc"
