/*
 * Exercises the choice of the one IPv4 address a machine should offer on its local network: which
 * strings count as usable, how candidates are ranked, how default routes change the ranking, and
 * how those routes are read from a routing table. Qt Test calls each slot ending in _data first,
 * then runs the slot of the same name once per row, fetching columns by name and type. The rows
 * are independent and share no state. The last test has no rows and queries the real host, so its
 * result varies by machine.
 */
#include "utils/local_ip.h"

#include <QTest>

using Entries = QList<InterfaceAddress>;
// Makes the list type known to Qt's meta-type system, through which test columns are stored and
// fetched. The macro must stay at namespace scope, ahead of the first use of Entries as a column.
Q_DECLARE_METATYPE(Entries)

class LocalIpTest : public QObject {
    Q_OBJECT
private slots:
    void plausibility_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("plausible");
        QTest::newRow("private class C") << "192.168.1.20" << true;
        QTest::newRow("public") << "8.8.4.4" << true;
        // Link-local needs both leading octets, 169 and 254. This row and the next each match only
        // one half, so a test on either octet alone would wrongly reject them.
        QTest::newRow("169 outside link-local") << "169.1.2.3" << true;
        QTest::newRow("169.255 outside link-local") << "169.255.1.2" << true;
        QTest::newRow("just below multicast") << "223.255.255.254" << true;
        QTest::newRow("leading zeros") << "010.000.000.007" << true;
        QTest::newRow("link-local") << "169.254.10.20" << false;
        QTest::newRow("loopback") << "127.0.0.1" << false;
        QTest::newRow("loopback range") << "127.10.20.30" << false;
        QTest::newRow("unspecified") << "0.0.0.0" << false;
        QTest::newRow("this network") << "0.1.2.3" << false;
        QTest::newRow("multicast") << "224.0.0.251" << false;
        QTest::newRow("reserved") << "240.1.2.3" << false;
        // The function receives no netmask, so the last octet alone decides. Values 255 and 0 are
        // refused even though a wider subnet, such as a /16, could assign them to a host.
        QTest::newRow("broadcast host part") << "192.168.1.255" << false;
        QTest::newRow("network host part") << "192.168.1.0" << false;
        QTest::newRow("three parts") << "192.168.1" << false;
        QTest::newRow("five parts") << "192.168.1.2.3" << false;
        QTest::newRow("octet over 255") << "192.168.1.256" << false;
        QTest::newRow("negative octet") << "192.168.-1.2" << false;
        // Qt's toInt reads "+1" as 1 and skips surrounding spaces, so number conversion alone
        // would let this row and the one with a leading space through.
        QTest::newRow("signed octet") << "192.168.+1.2" << false;
        QTest::newRow("empty octet") << "192..1.2" << false;
        QTest::newRow("spaces") << " 192.168.1.2" << false;
        // The last part exceeds even 64 bits; it must count as invalid and not wrap into the range
        // 0 to 255.
        QTest::newRow("huge number") << "192.168.1.99999999999999999999" << false;
        QTest::newRow("IPv6") << "fe80::1" << false;
        // Splitting at dots gives four parts here too, so the count is no help; the first part,
        // "::ffff:192", has to fail as a number.
        QTest::newRow("IPv4-mapped IPv6") << "::ffff:192.168.1.2" << false;
        QTest::newRow("host name") << "laptop.local" << false;
        QTest::newRow("empty") << "" << false;
    }
    void plausibility() {
        QFETCH(QString, address);
        QFETCH(bool, plausible);
        QCOMPARE(isPlausibleLanAddress(address), plausible);
    }

    void pick_data() {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QString>("expected"); // empty: none
        QTest::newRow("LAN adapter beats WSL switch and Wi-Fi")
            << Entries{{"Ethernet", "192.168.1.20"}, {"vEthernet (WSL)", "172.20.0.1"}, {"Wi-Fi", "10.0.0.5"}}
            << "192.168.1.20";
        // A last octet of 1 lowers the rank but does not exclude the address, so it wins when
        // nothing else is listed.
        QTest::newRow("a .1 address alone is still usable")
            << Entries{{"Ethernet", "192.168.56.1"}} << "192.168.56.1";
        QTest::newRow("192.168 ending in 1 still beats 10/8")
            << Entries{{"Wi-Fi", "10.0.0.7"}, {"Ethernet", "192.168.1.1"}} << "192.168.1.1";
        QTest::newRow("10/8 ending in 1 beats 172.16/12")
            << Entries{{"Ethernet", "172.16.0.4"}, {"Wi-Fi", "10.0.0.1"}} << "10.0.0.1";
        QTest::newRow("172.16/12 beats a neighbour outside it")
            << Entries{{"Ethernet 2", "172.15.0.4"}, {"Ethernet 3", "172.16.0.4"}} << "172.16.0.4";
        // 100.64.1.2 scores 50 and sorts first among equals.
        QTest::newRow("172.31 is still private")
            << Entries{{"A", "100.64.1.2"}, {"B", "172.31.9.9"}} << "172.31.9.9";
        QTest::newRow("172.32 is not") << Entries{{"A", "172.32.9.9"}, {"B", "100.64.1.2"}} << "100.64.1.2";
        QTest::newRow("public ending in 1 loses to public")
            << Entries{{"A", "8.8.8.1"}, {"B", "9.9.9.9"}} << "9.9.9.9";
        // The strings first differ at the last octet, where the character 1 sorts before 9, so .10
        // precedes .9. The tie-break keeps the result independent of list order.
        QTest::newRow("equal scores: text order, not numeric")
            << Entries{{"A", "192.168.1.9"}, {"B", "192.168.1.10"}} << "192.168.1.10";
        QTest::newRow("VPN adapter never chosen")
            << Entries{{"Local Area Connection* 12 (VPN)", "192.168.7.7"}, {"Ethernet", "8.8.8.8"}}
            << "8.8.8.8";
        QTest::newRow("only virtual adapters")
            << Entries{{"Local Area Connection* 12 (VPN)", "192.168.7.7"}, {"docker0", "172.17.0.5"}} << "";
        QTest::newRow("virtual names match in any case")
            << Entries{{"VMware Network Adapter VMnet8", "192.168.2.2"},
                       {"TAILSCALE", "10.1.1.1"},
                       {"ZeroTier One", "10.2.2.2"},
                       {"Bluetooth Network Connection", "10.3.3.3"},
                       {"Hyper-V Virtual Ethernet", "10.4.4.4"},
                       {"VirtualBox Host-Only", "10.5.5.5"},
                       {"WireGuard Tunnel", "10.6.6.6"},
                       {"Radmin VPN", "10.7.7.7"},
                       {"Npcap Loopback Adapter", "10.8.8.8"},
                       {"Teredo Tunneling Pseudo-Interface", "10.9.9.9"},
                       {"TAP-Windows Adapter", "10.10.10.10"},
                       {"wsl", "10.11.11.11"},
                       {"vmnet1", "10.12.12.12"},
                       {"Wi-Fi", "172.16.5.5"}}
            << "172.16.5.5";
        QTest::newRow("Linux bridges, containers and tunnels never chosen")
            << Entries{{"virbr0", "192.168.122.1"},
                       {"docker0", "192.168.200.1"},
                       {"br-1a2b3c4d", "192.168.49.1"},
                       {"veth12ab", "192.168.50.2"},
                       {"tun0", "10.8.0.6"},
                       {"tap0", "10.9.0.2"},
                       {"wg0", "10.6.0.2"},
                       {"lxcbr0", "10.0.3.1"},
                       {"lxdbr0", "10.10.10.1"},
                       {"podman0", "10.88.0.1"},
                       {"vboxnet0", "192.168.56.1"},
                       {"vmnet8", "192.168.57.1"},
                       {"ztabcdef12", "10.147.17.5"},
                       {"tailscale0", "100.101.102.103"},
                       {"enp3s0", "172.20.4.7"}}
            << "172.20.4.7";
        QTest::newRow("implausible addresses skipped") << Entries{{"Ethernet", "169.254.3.3"},
                                                                  {"Ethernet", "fe80::1"},
                                                                  {"Ethernet", "192.168.1.255"},
                                                                  {"Wi-Fi", "10.0.0.9"}}
                                                       << "10.0.0.9";
        QTest::newRow("nothing listed") << Entries{} << "";
    }
    void pick() {
        QFETCH(Entries, entries);
        QFETCH(QString, expected);
        const auto picked = pickLanAddress(entries);
        // An empty expectation demands an absent result; an optional holding an empty string would
        // fail here.
        if (expected.isEmpty())
            QVERIFY(!picked);
        else
            QCOMPARE(picked.value_or("<none>"), expected);
    }

    // The interface of the default route leads; virtual ones stay out even when they hold it.
    void defaultRouteComesFirst_data() {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QStringList>("routes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("10/8 LAN of the default route beats 192.168")
            << Entries{{"eth1", "192.168.5.5"}, {"eth0", "10.20.30.40"}} << QStringList{"eth0"}
            << "10.20.30.40";
        // The list is already in order of preference, so position counts: wlan0 leads although
        // eth0 has the better-scoring address.
        QTest::newRow("lowest metric first") << Entries{{"eth0", "192.168.5.5"}, {"wlan0", "10.0.0.5"}}
                                             << QStringList{"wlan0", "eth0"} << "10.0.0.5";
        QTest::newRow("several addresses on the route's interface: by score")
            << Entries{{"eth0", "10.0.0.5"}, {"eth0", "192.168.1.7"}, {"eth1", "192.168.1.8"}}
            << QStringList{"eth0"} << "192.168.1.7";
        // wg0 would win both by route and by score, 10/8 over 172.16/12, so the name filter must
        // take precedence over the route.
        QTest::newRow("tunnel holding the default route is still left out")
            << Entries{{"wg0", "10.6.0.2"}, {"eth0", "172.16.0.4"}} << QStringList{"wg0"} << "172.16.0.4";
        QTest::newRow("route through an interface without a usable address")
            << Entries{{"eth0", "169.254.1.1"}, {"eth1", "10.0.0.5"}} << QStringList{"eth0"} << "10.0.0.5";
        QTest::newRow("no default route: by score")
            << Entries{{"eth0", "10.0.0.5"}, {"eth1", "192.168.5.5"}} << QStringList{} << "192.168.5.5";
    }
    void defaultRouteComesFirst() {
        QFETCH(Entries, entries);
        QFETCH(QStringList, routes);
        QFETCH(QString, expected);
        QCOMPARE(pickLanAddress(entries, routes).value_or("<none>"), expected);
    }

    void defaultRouteInterfacesFromTheTable_data() {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QStringList>("expected");
        // The tables follow the tab-separated layout of Linux's /proc/net/route, with addresses
        // and masks in hexadecimal. The heading line must not be taken for a route.
        const QByteArray header =
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
        // A default route has both destination and mask zero. The virbr0 line has the lowest
        // metric, 0, but a nonzero destination, so it must not appear.
        QTest::newRow("one default route")
            << header + "eth0\t00000000\t01141E0A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                        "eth0\t00141E0A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                        "virbr0\t007AA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
            << QStringList{"eth0"};
        // The table lists eth0 first, but metric 100 precedes 600, so the result is sorted by
        // metric and not by line order.
        QTest::newRow("two, by metric")
            << header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                        "wlan0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
            << QStringList{"wlan0", "eth0"};
        QTest::newRow("a route that is not up, a half default and junk")
            << header + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                        "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"
                        "eth1\tzz\t0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                        "short line\n"
            << QStringList{};
        QTest::newRow("empty") << QByteArray() << QStringList{};
    }
    void defaultRouteInterfacesFromTheTable() {
        QFETCH(QByteArray, table);
        QFETCH(QStringList, expected);
        QCOMPARE(defaultRouteInterfaces(table), expected);
    }

    void currentAddressIsAPlausibleOneOfThisHost() {
        // Whatever this machine has, the answer must be usable or absent, never loopback or link-local.
        const auto address = currentLanAddress();
        // An absent address passes without a check, so the test also holds on a build machine with
        // no network.
        if (address)
            QVERIFY2(isPlausibleLanAddress(*address), qPrintable(*address));
    }
};

// Runs the tests under QCoreApplication, so no display is needed. The moc output is included below
// because a class with Q_OBJECT is defined in a source file, not a header.
QTEST_GUILESS_MAIN(LocalIpTest)
#include "test_local_ip.moc"
