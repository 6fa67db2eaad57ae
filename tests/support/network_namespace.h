#pragma once

// Network namespaces and daemons that integration tests create for themselves, so that multicast and
// link changes stay off the machine's real network. Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>
#include <csignal>
#include <memory>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace netns {

struct CommandResult {
    int exitCode = -1;
    QByteArray output; // stdout and stderr together
    bool ok() const { return exitCode == 0; }
};

// On Linux, children get SIGKILL when the test process dies, however it dies.
inline void dieWithParent([[maybe_unused]] QProcess &process) {
#ifdef __linux__
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
}

inline CommandResult run(const QString &program, const QStringList &arguments, const QByteArray &input = {},
                         int timeoutMs = 30000) {
    QProcess process;
    dieWithParent(process);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return {-1, process.errorString().toUtf8()};
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {-1, "timed out: " + process.readAll()};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

// Prefix of every namespace the tests create; the process id follows, so that leftovers of a test run
// that was killed can be told apart from those of a run still going.
inline QString prefix() {
    return QStringLiteral("swt");
}

inline void removeStale() {
    const QStringList names = QDir(QStringLiteral("/run/netns")).entryList(QDir::Files | QDir::System);
    for (const QString &name : names) {
        if (!name.startsWith(prefix()))
            continue;
        QString digits;
        for (qsizetype i = prefix().size(); i < name.size() && name[i].isDigit(); ++i)
            digits += name[i];
        bool ok = false;
        const int pid = digits.toInt(&ok);
        if (ok && pid != QCoreApplication::applicationPid() &&
            !QFile::exists(QStringLiteral("/proc/%1").arg(pid)))
            run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), name});
    }
}

// A network namespace with loopback up and IPv6 off; deleted with the object.
class Namespace {
public:
    // Empty name and an error text when namespaces cannot be made here.
    explicit Namespace(const QString &tag)
        : nsName(prefix() + QString::number(QCoreApplication::applicationPid()) + tag) {
        const CommandResult added =
            run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), nsName});
        if (!added.ok()) {
            failure = QString::fromUtf8(added.output).trimmed();
            nsName.clear();
            return;
        }
        ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")});
        exec({QStringLiteral("sysctl"), QStringLiteral("-qw"),
              QStringLiteral("net.ipv6.conf.all.disable_ipv6=1"),
              QStringLiteral("net.ipv6.conf.default.disable_ipv6=1")});
    }
    ~Namespace() {
        if (!nsName.isEmpty())
            run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), nsName});
    }
    Namespace(const Namespace &) = delete;
    Namespace &operator=(const Namespace &) = delete;

    bool isValid() const { return !nsName.isEmpty(); }
    QString error() const { return failure; }
    QString name() const { return nsName; }
    QString path() const { return QStringLiteral("/run/netns/") + nsName; }

    // `ip -n <ns> ...`
    CommandResult ip(const QStringList &arguments, const QByteArray &input = {}) const {
        return run(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), nsName} + arguments, input);
    }
    // A command run inside the namespace.
    CommandResult exec(const QStringList &command) const {
        return run(QStringLiteral("ip"),
                   QStringList{QStringLiteral("netns"), QStringLiteral("exec"), nsName} + command);
    }
    // Arguments that make QProcess start `command` inside the namespace.
    QStringList execArguments(const QStringList &command) const {
        return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), nsName} + command;
    }

private:
    QString nsName;
    QString failure;
};

// A long-running child, stopped (SIGTERM, then SIGKILL) with the object.
class Daemon {
public:
    Daemon() { dieWithParent(process); }
    ~Daemon() { stop(); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    QProcess process;
    QByteArray output; // everything it wrote so far

    void start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment) {
        output.clear();
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
    }
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    // Waits until the output holds text; false when the process ended or time ran out first.
    bool waitForOutput(const QByteArray &text, int timeoutMs = 20000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!output.contains(text)) {
            if (deadline.hasExpired() ||
                (process.state() == QProcess::NotRunning && !process.bytesAvailable()))
                return false;
            process.waitForReadyRead(50);
            output += process.readAll();
            QCoreApplication::processEvents();
        }
        return true;
    }
    void stop() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        output += process.readAll();
    }
};

// Where a program is, or empty.
inline QString findProgram(const QString &name) {
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty()
               ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
               : found;
}

} // namespace netns
