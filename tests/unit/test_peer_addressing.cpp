// The order in which a paired device's addresses are tried: its LAN address while discovery sees it,
// then the relay; a LAN address that failed lately goes last until the failure window has passed.
#include "receiving/peer_addressing.h"
#include "wire_paths.h"

#include <QTest>

class PeerAddressingTest : public QObject {
    Q_OBJECT

    // The sources a device's state gives the addressing, set by each test.
    struct Rig {
        QString relayUrl;
        QList<Peer> live;
        QDateTime clockNow = QDateTime::currentDateTime();
        PeerAddressing addressing{
            {[this] { return relayUrl; }, [this] { return live; }, [this] { return clockNow; }}};
    };

    const QString lan = QStringLiteral("https://10.1.2.3:8723");
    // The saved record is stale: discovery knows the peer at another address now.
    const Peer saved{QStringLiteral("1a2b3c4d"), QStringLiteral("Old"), QStringLiteral("10.9.9.9"), 1, false};
    const Peer discovered{QStringLiteral("1a2b3c4d"), QStringLiteral("Desk"), QStringLiteral("10.1.2.3"),
                          8723, true};

private slots:
    void baseUrls_data() {
        QTest::addColumn<QString>("relayUrl");
        QTest::addColumn<bool>("discovered");
        QTest::addColumn<int>("failedSecondsAgo"); // -1: no failure
        QTest::addColumn<QStringList>("expected");
        const QString relay =
            QStringLiteral("https://relay.test") + QString::fromLatin1(testWire::relayBase("1a2b3c4d"));
        QTest::newRow("LAN then relay") << "https://relay.test" << true << -1 << QStringList{lan, relay};
        QTest::newRow("failed 119 s ago") << "https://relay.test" << true << 119 << QStringList{relay, lan};
        QTest::newRow("failed 120 s ago") << "https://relay.test" << true << 120 << QStringList{relay, lan};
        QTest::newRow("failed 121 s ago") << "https://relay.test" << true << 121 << QStringList{lan, relay};
        QTest::newRow("not discovered") << "https://relay.test" << false << -1 << QStringList{relay};
        QTest::newRow("spaces and slash") << "  https://relay.test/ " << false << -1 << QStringList{relay};
        QTest::newRow("double slash keeps one")
            << "https://relay.test//" << false << -1
            << QStringList{QStringLiteral("https://relay.test/") +
                           QString::fromLatin1(testWire::relayBase("1a2b3c4d"))};
        QTest::newRow("no relay, discovered") << "" << true << -1 << QStringList{lan};
        QTest::newRow("no relay, failed") << "" << true << 10 << QStringList{lan};
        QTest::newRow("no relay, not discovered") << "" << false << -1 << QStringList{};
    }
    void baseUrls() {
        QFETCH(QString, relayUrl);
        QFETCH(bool, discovered);
        QFETCH(int, failedSecondsAgo);
        QFETCH(QStringList, expected);
        Rig rig;
        rig.relayUrl = relayUrl;
        if (discovered)
            rig.live = {this->discovered};
        if (failedSecondsAgo >= 0) {
            const QDateTime now = rig.clockNow;
            rig.clockNow = now.addSecs(-failedSecondsAgo);
            rig.addressing.failed(saved.id, lan);
            rig.clockNow = now;
        }
        QCOMPARE(rig.addressing.baseUrls(saved), expected);
        // A failure older than the window is dropped once seen.
        if (failedSecondsAgo > 120)
            QVERIFY(rig.addressing.lanFailures().isEmpty());
        QCOMPARE(rig.addressing.baseUrl(saved),
                 expected.isEmpty() ? std::nullopt : std::optional(expected.first()));
    }

    // Only a LAN address is held back after a failure; an answer, or another network, clears it.
    void failuresAndAnswers() {
        Rig rig;
        rig.relayUrl = QStringLiteral("https://relay.test");
        rig.live = {discovered};
        const QString relay =
            QStringLiteral("https://relay.test") + QString::fromLatin1(testWire::relayBase("1a2b3c4d"));

        rig.addressing.failed(saved.id, relay);
        QVERIFY(rig.addressing.lanFailures().isEmpty());
        QCOMPARE(rig.addressing.baseUrls(saved), (QStringList{lan, relay}));

        rig.addressing.failed(saved.id, lan);
        QCOMPARE(rig.addressing.baseUrls(saved), (QStringList{relay, lan}));
        rig.addressing.answered(saved.id, lan);
        QCOMPARE(rig.addressing.baseUrls(saved), (QStringList{lan, relay}));

        rig.addressing.failed(saved.id, lan);
        rig.addressing.forgetFailures();
        QCOMPARE(rig.addressing.baseUrls(saved), (QStringList{lan, relay}));
    }

    // Two adverts carry the device's id: every LAN address is tried before the relay, newest first, and
    // one that failed (an impostor refusing its proof) goes last without holding back the other.
    void everyLanAddressOfTheIdIsTried() {
        Rig rig;
        rig.relayUrl = QStringLiteral("https://relay.test");
        Peer impostor = discovered;
        impostor.host = QStringLiteral("10.6.6.6");
        const QString impostorUrl = QStringLiteral("https://10.6.6.6:8723");
        const QString relay =
            QStringLiteral("https://relay.test") + QString::fromLatin1(testWire::relayBase("1a2b3c4d"));
        const Peer stranger{QStringLiteral("99887766"), QStringLiteral("Other"), QStringLiteral("10.7.7.7"),
                            8723, true};
        rig.live = {impostor, stranger, discovered};
        QCOMPARE(rig.addressing.baseUrls(saved), (QStringList{impostorUrl, lan, relay}));
        rig.addressing.failed(saved.id, impostorUrl);
        QCOMPARE(rig.addressing.baseUrls(saved), (QStringList{lan, relay, impostorUrl}));
        QCOMPARE(rig.addressing.lanAddresses(saved.id), (QStringList{impostorUrl, lan}));

        // A crowd of adverts under the id: only a few LAN addresses are tried before the relay, and the one
        // that answered last comes first even when newer ones appeared.
        QList<Peer> crowd;
        QStringList crowdUrls;
        for (int i = 1; i <= 6; ++i) {
            Peer p = discovered;
            p.host = QStringLiteral("10.6.6.%1").arg(10 + i);
            crowd.append(p);
            crowdUrls.append(p.baseUrl());
        }
        rig.live = crowd + QList<Peer>{discovered};
        QCOMPARE(rig.addressing.baseUrls(saved), crowdUrls.mid(0, 4) + QStringList{relay});
        rig.addressing.answered(saved.id, lan);
        QCOMPARE(rig.addressing.baseUrls(saved), QStringList{lan} + crowdUrls.mid(0, 3) + QStringList{relay});
        rig.addressing.forgetFailures();
        QCOMPARE(rig.addressing.baseUrls(saved), crowdUrls.mid(0, 4) + QStringList{relay});
    }
};

QTEST_GUILESS_MAIN(PeerAddressingTest)
#include "test_peer_addressing.moc"
