// The address this host announces, chosen among real interfaces: each case builds a network namespace
// with the interfaces a Linux machine has (its LAN, a hypervisor's bridge, container and tunnel links)
// and runs the choice inside it, in this program started again there.

#include "network_namespace.h"
#include "utils/local_ip.h"

#include <QTest>
#include <iostream>

namespace {

// One interface of the namespace: a veth pair end (its peer gets no address), a bridge or a tun device.
struct Link {
    QString name;
    QString kind;    // "veth", "bridge" or "tun"
    QString address; // with its prefix length
};
using Links = QList<Link>;

} // namespace

Q_DECLARE_METATYPE(Links)

class LanAddressTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { netns::removeStale(); }

    void chosenAmongRealInterfaces_data() {
        QTest::addColumn<Links>("links");
        QTest::addColumn<QString>("defaultVia"); // the interface of the default route; empty: none
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QString>("expected");
        QTest::newRow("libvirt bridge beside a 10/8 LAN")
            << Links{{"eth0", "veth", "10.20.30.40/24"}, {"virbr0", "bridge", "192.168.122.1/24"}} << "eth0"
            << "10.20.30.1"
            << "10.20.30.40";
        QTest::newRow("tunnels beside a 172.16/12 LAN") << Links{{"enp3s0", "veth", "172.20.4.7/16"},
                                                                 {"tun0", "tun", "10.8.0.6/24"},
                                                                 {"wg0", "veth", "10.6.0.2/24"}}
                                                        << "enp3s0"
                                                        << "172.20.0.1"
                                                        << "172.20.4.7";
        QTest::newRow("containers beside a LAN without a default route")
            << Links{{"docker0", "bridge", "192.168.200.1/24"},
                     {"br-1a2b3c4d", "bridge", "192.168.49.1/24"},
                     {"veth12ab", "veth", "192.168.50.2/24"},
                     {"eth0", "veth", "10.1.2.3/16"}}
            << ""
            << ""
            << "10.1.2.3";
        QTest::newRow("the default route decides between two LANs")
            << Links{{"eth0", "veth", "192.168.1.20/24"}, {"wlan0", "veth", "10.0.0.5/24"}} << "wlan0"
            << "10.0.0.1"
            << "10.0.0.5";
        QTest::newRow("VPN holding the default route is passed over")
            << Links{{"wg0", "veth", "10.6.0.2/24"}, {"eth0", "veth", "172.16.0.4/24"}} << "wg0"
            << "10.6.0.1"
            << "172.16.0.4";
    }
    void chosenAmongRealInterfaces() {
        QFETCH(Links, links);
        QFETCH(QString, defaultVia);
        QFETCH(QString, gateway);
        QFETCH(QString, expected);
        netns::Namespace ns(QStringLiteral("ip"));
        if (!ns.isValid())
            QSKIP(qPrintable("cannot make a network namespace: " + ns.error()));
        int peer = 0;
        for (const Link &link : links) {
            netns::CommandResult made;
            if (link.kind == "veth") {
                // The peer stays in the namespace and up too, so the link has carrier.
                const QString other = QStringLiteral("p%1").arg(peer++);
                made = ns.ip({"link", "add", link.name, "type", "veth", "peer", "name", other});
                QVERIFY2(ns.ip({"link", "set", other, "up"}).ok(), "peer up");
            } else if (link.kind == "bridge") {
                made = ns.ip({"link", "add", link.name, "type", "bridge"});
            } else {
                made = ns.ip({"tuntap", "add", link.name, "mode", "tun"});
            }
            QVERIFY2(made.ok(), made.output.constData());
            QVERIFY2(ns.ip({"addr", "add", link.address, "dev", link.name}).ok(), qPrintable(link.name));
            QVERIFY2(ns.ip({"link", "set", link.name, "up"}).ok(), qPrintable(link.name));
        }
        if (!defaultVia.isEmpty()) {
            const netns::CommandResult routed =
                ns.ip({"route", "add", "default", "via", gateway, "dev", defaultVia});
            QVERIFY2(routed.ok(), routed.output.constData());
        }

        const netns::CommandResult chosen =
            netns::run(QStringLiteral("ip"), ns.execArguments({QCoreApplication::applicationFilePath(),
                                                               QStringLiteral("--print-lan-address")}));
        QVERIFY2(chosen.ok(), chosen.output.constData());
        QCOMPARE(QString::fromUtf8(chosen.output).trimmed(), expected);
    }
};

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], "--print-lan-address") == 0) {
        QCoreApplication app(argc, argv);
        std::cout << currentLanAddress().value_or(QStringLiteral("<none>")).toStdString() << std::endl;
        return 0;
    }
    QCoreApplication app(argc, argv);
    LanAddressTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_lan_address.moc"
