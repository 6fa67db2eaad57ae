/*
 * Writes configuration files for a bus and an mDNS daemon into a temporary directory, then starts
 * both as child processes. A test sets `tag`, `ns` and `interface`, then calls writeConfigs,
 * startBus and startAvahi in that order, since each step needs what the one before left. The
 * socket path under `dir` joins the parts: the bus listens there and environment() points clients
 * to it.
 */
#pragma once

// One machine of a test's private network: a network namespace end of a veth link, with a system bus and
// an avahi-daemon of its own. Needs root (see network_namespace.h).

#include "network_namespace.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace netns {

// Members are destroyed in reverse order: avahi stops first, then the bus it talks to, and the
// directory with their files goes last.
struct AvahiHost {
    QString tag;
    // Borrowed; startAvahi dereferences it, so it must be set by then.
    const Namespace *ns = nullptr;
    QString interface;
    QTemporaryDir dir;
    Daemon bus;
    Daemon avahi;

    QString busAddress() const { return QStringLiteral("unix:path=") + dir.filePath("bus"); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", busAddress());
        return env;
    }

    void writeConfigs() {
        QFile busConfig(dir.filePath("bus.conf"));
        QVERIFY(busConfig.open(QIODevice::WriteOnly));
        busConfig.write(
            QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>system</type>\n"
                "  <listen>unix:path=%1</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow user=\"*\"/>\n"
                "    <allow own=\"*\"/>\n"
                "    <allow send_type=\"method_call\"/>\n"
                "    <allow send_destination=\"*\"/>\n"
                "    <allow receive_sender=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n")
                .arg(dir.filePath("bus"))
                .toUtf8());
        QFile avahiConfig(dir.filePath("avahi.conf"));
        QVERIFY(avahiConfig.open(QIODevice::WriteOnly));
        avahiConfig.write(QStringLiteral("[server]\nhost-name=sendwick-test-%1\nuse-ipv4=yes\nuse-ipv6=no\n"
                                         "allow-interfaces=%2\nenable-dbus=yes\n"
                                         "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
                              .arg(tag, interface)
                              .toUtf8());
    }

    void startBus() {
        // --nofork keeps the daemon as the direct child that Daemon can signal, and
        // --print-address makes it print the address the wait below looks for.
        bus.start(findProgram("dbus-daemon"),
                  {"--config-file=" + dir.filePath("bus.conf"), "--nofork", "--nopidfile", "--print-address"},
                  QProcessEnvironment::systemEnvironment());
        QVERIFY2(bus.waitForOutput("unix:"), bus.output.constData());
    }

    void startAvahi() {
        // In a mount namespace of its own the daemon gets a private /run, so its own /run/avahi-daemon (pid
        // file and socket), and none of the machine's static service files.
        const QString script =
            QStringLiteral("mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                           "{ [ ! -d /etc/avahi/services ] || mount -t tmpfs tmpfs /etc/avahi/services; } && "
                           "exec %1 -f %2 --no-drop-root --no-chroot --no-rlimits --no-proc-title")
                .arg(findProgram("avahi-daemon"), dir.filePath("avahi.conf"));
        // Each program in this chain replaces itself with the next, so the QProcess ends up
        // holding avahi-daemon itself and stop() signals it directly. Private propagation keeps
        // the tmpfs mounts from showing up on the machine.
        avahi.start("ip",
                    ns->execArguments({"unshare", "-m", "--propagation", "private", "sh", "-c", script}),
                    environment());
        // Avahi logs this once its host name is settled on the link.
        QVERIFY2(avahi.waitForOutput("Server startup complete"), avahi.output.constData());
    }
};

} // namespace netns
