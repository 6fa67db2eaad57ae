// The headless host and the command line on a private link: the host runs `sendwick-cli host` in one
// network namespace, the commands run in another, each side with its own bus, avahi-daemon, home and
// settings folder. The test functions are the steps of one scenario and run in order.

#include "avahi_host.h"
#include "network_namespace.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString hostAddress = QStringLiteral("10.214.0.1");
const QString clientAddress = QStringLiteral("10.214.0.2");
const QString hostName = QStringLiteral("Attic NAS");
constexpr int timeoutMs = 30000;

struct Result {
    int code = -1;
    QString out;
    QString err;
};

// One side of the link: its network and a home and settings folder of its own.
struct Side {
    netns::AvahiHost net;
    QTemporaryDir home;

    QString config() const { return home.filePath(".config/Sendwick"); }
    QString downloads() const { return home.filePath("Downloads"); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = net.environment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        // No session bus: secrets go to the private file, as on a server reached over SSH.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        return env;
    }

    QStringList command(const QStringList &arguments) const {
        return net.ns->execArguments(QStringList{SENDWICK_CLI_BINARY, "--config", config()} + arguments);
    }

    // Starts a command without waiting for it (the process is the command's own: `ip netns exec` execs it).
    void startCli(QProcess &process, const QStringList &arguments) const {
        netns::dieWithParent(process);
        process.setProcessEnvironment(environment());
        process.start("ip", command(arguments));
    }

    // Runs a command with a pseudo-terminal as its stdin, stdout and stderr, as a person at a terminal
    // does; `out` is everything it wrote there.
    Result onTerminal(const QStringList &arguments) const {
        const QStringList line = QStringList{"ip"} + command(arguments);
        std::vector<QByteArray> words, settings;
        for (const QString &word : line)
            words.push_back(word.toLocal8Bit());
        for (const QString &entry : environment().toStringList())
            settings.push_back(entry.toLocal8Bit());
        std::vector<char *> argv, envp;
        for (QByteArray &word : words)
            argv.push_back(word.data());
        for (QByteArray &entry : settings)
            envp.push_back(entry.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        int master = -1;
        const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
        if (child < 0)
            return {};
        if (child == 0) {
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        QByteArray seen;
        char buffer[4096];
        for (;;) {
            // Once the command is gone the terminal reads as EIO.
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0)
                break;
            seen.append(buffer, got);
        }
        ::close(master);
        int status = 0;
        ::waitpid(child, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, QString::fromUtf8(seen), QString()};
    }

    Result cli(const QStringList &arguments) const {
        QProcess process;
        netns::dieWithParent(process);
        process.setProcessEnvironment(environment());
        process.start("ip", command(arguments));
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
        }
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
};

QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(33);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines a terminal shows for what a program wrote to it: a carriage return goes back to the start
// of the line, ESC [ K clears the rest of it.
QStringList screenLines(const QString &written) {
    QStringList lines{QString()};
    qsizetype column = 0;
    for (qsizetype i = 0; i < written.size(); ++i) {
        const QChar c = written[i];
        QString &line = lines.last();
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.append(QString());
            column = 0;
        } else if (c == '\x1b' && written.mid(i, 3) == "\x1b[K") {
            line.truncate(column);
            i += 2;
        } else {
            if (column < line.size())
                line[column] = c;
            else
                line.append(c);
            ++column;
        }
    }
    lines.removeAll(QString());
    return lines;
}

// Runs the command once (QVERIFY2 evaluates its message every time) and checks its exit code.
#define QVERIFY_RESULT(command, expected)                                                                    \
    do {                                                                                                     \
        const Result checked = (command);                                                                    \
        QVERIFY2(checked.code == int(expected), qPrintable(QStringLiteral("exit %1\nstdout: %2\nstderr: %3") \
                                                               .arg(checked.code)                            \
                                                               .arg(checked.out, checked.err)));             \
    } while (false)

} // namespace

class HeadlessTest : public QObject {
    Q_OBJECT

    std::unique_ptr<netns::Namespace> nsHost, nsClient;
    Side host, client;
    netns::Daemon headless;
    QTemporaryDir shared;
    QTemporaryDir received;
    const QByteArray note = "a note from the attic\n";
    const QByteArray picture = randomBytes(700 * 1024 + 17);
    // Large enough that, with the host held to about 100 Mbit/s, a download of it can be caught half way.
    const QByteArray big = randomBytes(32 * 1024 * 1024 + 5);

    QJsonArray listing() {
        const Result result = client.cli({"ls", hostName, "--json"});
        [&] { QVERIFY_RESULT(result, 0); }();
        return QJsonDocument::fromJson(result.out.toUtf8()).array();
    }

    // The size of a listed file as `ls` shows it.
    QString entrySize(const QString &name) {
        const Result plain = client.cli({"ls", hostName});
        for (const QString &line : plain.out.split('\n'))
            if (line.startsWith(name + " "))
                return line.mid(name.size()).trimmed().section("  ", 0, 0).trimmed();
        return QString();
    }

    QJsonObject entry(const QString &name) {
        for (const QJsonValue &value : listing())
            if (value.toObject().value("name").toString() == name)
                return value.toObject();
        return {};
    }

    // The bytes the host's side of the link has sent so far.
    qint64 hostSentBytes() {
        const auto read =
            nsHost->exec({"cat", "/sys/class/net/" + host.net.interface + "/statistics/tx_bytes"});
        return read.ok() ? read.output.trimmed().toLongLong() : -1;
    }

    // The host sends at about 100 Mbit/s, so a large file takes a few seconds to come.
    void throttleHost(bool on) {
        const QStringList tc{"tc", "qdisc", on ? "replace" : "del", "dev", host.net.interface, "root"};
        const auto done = nsHost->exec(
            on ? tc + QStringList{"tbf", "rate", "100mbit", "burst", "64kb", "latency", "50ms"} : tc);
        QVERIFY2(done.ok() || !on, done.output.constData());
    }

    void startHeadless() {
        QProcessEnvironment env = host.environment();
        // Each scan of a shared folder is logged, so the test can count them.
        env.insert("QT_LOGGING_RULES", "sendwick.index.debug=true");
        headless.start("ip", host.command({"host"}), env);
        QVERIFY2(headless.waitForOutput("Listening on", timeoutMs), headless.output.constData());
    }

private slots:
    void initTestCase() {
        if (QByteArray(SENDWICK_CLI_BINARY).isEmpty())
            QSKIP("sendwick-cli is not built here");
        netns::removeStale();
        nsHost = std::make_unique<netns::Namespace>("hh");
        if (!nsHost->isValid())
            QSKIP(qPrintable("Network namespaces cannot be created here (needs root or CAP_NET_ADMIN): " +
                             nsHost->error()));
        nsClient = std::make_unique<netns::Namespace>("hc");
        QVERIFY2(nsClient->isValid(), qPrintable(nsClient->error()));
        for (const char *program : {"dbus-daemon", "avahi-daemon", "unshare"})
            QVERIFY2(!netns::findProgram(program).isEmpty(),
                     qPrintable(QStringLiteral("%1 is missing; scripts/setup installs it").arg(program)));
        host.net.tag = "hh";
        client.net.tag = "hc";
        host.net.ns = nsHost.get();
        client.net.ns = nsClient.get();
        host.net.interface = nsHost->name();
        client.net.interface = nsClient->name();
        const auto link =
            netns::run("ip", {"link", "add", host.net.interface, "netns", nsHost->name(), "type", "veth",
                              "peer", "name", client.net.interface, "netns", nsClient->name()});
        QVERIFY2(link.ok(), link.output.constData());
        QVERIFY(nsHost->ip({"addr", "add", hostAddress + "/24", "dev", host.net.interface}).ok());
        QVERIFY(nsClient->ip({"addr", "add", clientAddress + "/24", "dev", client.net.interface}).ok());
        QVERIFY(nsHost->ip({"link", "set", host.net.interface, "up"}).ok());
        QVERIFY(nsClient->ip({"link", "set", client.net.interface, "up"}).ok());
        for (Side *side : {&host, &client}) {
            side->net.writeConfigs();
            side->net.startBus();
            side->net.startAvahi();
            if (QTest::currentTestFailed())
                return;
        }

        writeFile(shared.filePath("note.txt"), note);
        writeFile(shared.filePath("photos/attic.jpg"), picture);
        writeFile(shared.filePath("private/diary.txt"), "not for sharing");
        QVERIFY_RESULT(host.cli({"name", hostName}), 0);
        QVERIFY_RESULT(client.cli({"name", "Laptop"}), 0);
        QVERIFY_RESULT(host.cli({"share", "add", shared.path()}), 0);
        QVERIFY_RESULT(host.cli({"exclude", shared.path(), "private"}), 0);
    }

    void cleanupTestCase() {
        headless.stop();
        host.net.avahi.stop();
        client.net.avahi.stop();
        host.net.bus.stop();
        client.net.bus.stop();
        nsHost.reset();
        nsClient.reset();
    }

    void hostRunsWithoutDisplayOrQml() {
        startHeadless();
        QVERIFY2(headless.output.contains("Sharing 1 folder (2 files)"), headless.output.constData());
        // `ip netns exec` replaces itself with the program, so the process is the host's own.
        const QByteArray maps = readFile(QStringLiteral("/proc/%1/maps").arg(headless.process.processId()));
        QVERIFY(maps.contains("libQt6Core"));
        for (const char *module : {"libQt6Qml", "libQt6Quick", "libQt6QuickControls2", "libQt6Widgets"})
            QVERIFY2(!maps.contains(module), module);
        // A second host on the same settings is refused; the first one goes on.
        const Result second = host.cli({"host"});
        QVERIFY_RESULT(second, 1);
        QVERIFY2(second.err.contains("a host already runs"), qPrintable(second.err));
        QVERIFY(headless.isRunning());
    }

    void desktopProgramHandsOverToTheHeadlessHost() {
        // `sendwick --headless` becomes `sendwick-cli host` before it touches a display.
        QProcess process;
        QProcessEnvironment env = host.environment();
        process.setProcessEnvironment(env);
        process.start(SENDWICK_EXECUTABLE, {"--headless", "--help"});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(process.readAllStandardOutput().startsWith("Usage: sendwick-cli host [--show-pin]"),
                 process.readAllStandardError().constData());
    }

    void discoverSeesTheHost() {
        // The host's advert may take a moment to reach the other side.
        QTRY_VERIFY_WITH_TIMEOUT(client.cli({"discover", "--seconds", "2"}).out.contains(hostName + "\t"),
                                 timeoutMs);
        const Result seen = client.cli({"discover", "--seconds", "1"});
        QVERIFY_RESULT(seen, 0);
        QVERIFY2(seen.out.contains(hostAddress + ":") && seen.out.contains("not paired"),
                 qPrintable(seen.out));
    }

    void commandsForTheUnpaired_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong PIN") << QStringList{"pair", hostName, "000000"} << 3
                                   << QString(hostName + ": Incorrect PIN.");
        QTest::newRow("list before pairing")
            << QStringList{"ls", hostName} << 3 << QString(hostName + ": not paired");
        QTest::newRow("pair a device nobody sees")
            << QStringList{"--wait", "1", "pair", "Basement", "123456"} << 4
            << QStringLiteral("Basement: not found on the local network");
        QTest::newRow("no device named")
            << QStringList{"ls"} << 2 << QStringLiteral("usage: sendwick-cli ls DEVICE");
        QTest::newRow("unknown option")
            << QStringList{"ls", hostName, "--tree"} << 2 << QStringLiteral("unknown option --tree for ls");
    }

    void commandsForTheUnpaired() {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QString, message);
        const Result result = client.cli(arguments);
        QVERIFY_RESULT(result, code);
        QVERIFY2(result.err.startsWith("sendwick-cli: " + message), qPrintable(result.err));
        QCOMPARE(result.err.count('\n'), 1);
    }

    void pairWithTheRightPin() {
        const Result pin = host.cli({"pin"});
        QVERIFY_RESULT(pin, 0);
        const Result paired = client.cli({"pair", hostName, pin.out.trimmed()});
        QVERIFY_RESULT(paired, 0);
        QVERIFY2(paired.out.startsWith("Paired with " + hostName), qPrintable(paired.out));
        QVERIFY2(headless.waitForOutput("Laptop paired"), headless.output.constData());
    }

    void listShowsTheSharedFiles() {
        const QJsonArray files = listing();
        QCOMPARE(files.size(), 2); // the excluded folder stays out
        const QJsonObject photo = entry("attic.jpg");
        QCOMPARE(photo.value("size").toInteger(), picture.size());
        QCOMPARE(photo.value("path").toString(), QFileInfo(shared.path()).fileName() + "/photos/attic.jpg");
        QCOMPARE(photo.value("downloaded").toBool(), false);
        const Result plain = client.cli({"ls", hostName});
        QVERIFY_RESULT(plain, 0);
        QVERIFY2(plain.out.contains("note.txt") && plain.out.contains(photo.value("id").toString()),
                 qPrintable(plain.out));
    }

    void autoDownloadFetchesEveryFile() {
        const Result on = client.cli({"auto", hostName, "on", "--since", "all"});
        QVERIFY_RESULT(on, 0);
        QVERIFY2(on.out.contains("Downloaded 2 new files from " + hostName), qPrintable(on.out));
        QCOMPARE(readFile(client.downloads() + "/note.txt"), note);
        QCOMPARE(readFile(client.downloads() + "/attic.jpg"), picture);
        QCOMPARE(entry("attic.jpg").value("downloaded").toBool(), true);
        QVERIFY_RESULT(client.cli({"auto", hostName, "off"}), 0);
    }

    void getSavesFilesByteExact() {
        const QString photoId = entry("attic.jpg").value("id").toString();
        const Result got = client.cli({"get", hostName, "note.txt", photoId, "--to", received.path()});
        QVERIFY_RESULT(got, 0);
        QCOMPARE(readFile(received.filePath("note.txt")), note);
        QCOMPARE(readFile(received.filePath("attic.jpg")), picture);
        QVERIFY2(headless.waitForOutput("Laptop downloaded attic.jpg"), headless.output.constData());
        // The running host writes its share log at most once a second.
        QTRY_VERIFY_WITH_TIMEOUT(host.cli({"history"}).out.contains("Laptop"), timeoutMs);
    }

    void batchWithAMissingNameIsAPartialFailure() {
        QTemporaryDir into;
        const Result got = client.cli({"get", hostName, "note.txt", "missing.bin", "--to", into.path()});
        QVERIFY_RESULT(got, 5);
        QCOMPARE(got.err, QString("sendwick-cli: " + hostName +
                                  ": missing.bin: no such file (see sendwick-cli ls)\n"));
        QCOMPARE(readFile(into.filePath("note.txt")), note);
    }

    void aLargeFileIsShared() {
        writeFile(shared.filePath("big.bin"), big);
        QTRY_VERIFY_WITH_TIMEOUT(!entry("big.bin").isEmpty(), timeoutMs);
    }

    // A `get` killed half way leaves what came in "<name>.part" and nothing under the name; the next
    // `get` asks the host for the rest alone and saves the file whole under its own name.
    void killedGetIsTakenUpWhereItStopped_data() {
        QTest::addColumn<bool>("toFolder");
        QTest::newRow("into the download folder") << false;
        QTest::newRow("into a folder given with --to") << true;
    }

    void killedGetIsTakenUpWhereItStopped() {
        QFETCH(bool, toFolder);
        QTemporaryDir into;
        const QString folder = toFolder ? into.path() : client.downloads();
        QStringList arguments{"get", hostName, "big.bin"};
        if (toFolder)
            arguments << "--to" << into.path();
        const QString saved = folder + "/big.bin";
        const auto leftThere = [&] {
            return QDir(folder).entryList({"big.bin*"}, QDir::Files | QDir::Hidden);
        };

        throttleHost(true);
        QProcess first;
        client.startCli(first, arguments);
        // Half way, in whichever file it writes.
        const auto written = [&] {
            return std::max(QFileInfo(saved + ".part").size(), QFileInfo(saved).size());
        };
        QTRY_VERIFY_WITH_TIMEOUT(written() >= big.size() / 2 || first.state() == QProcess::NotRunning,
                                 timeoutMs);
        ::kill(pid_t(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(10000));
        // Off before counting: what the throttle still held is dropped, not sent.
        throttleHost(false);
        QCOMPARE(first.exitStatus(), QProcess::CrashExit);
        QCOMPARE(leftThere(), QStringList{"big.bin.part"});
        const qint64 held = QFileInfo(saved + ".part").size();
        QVERIFY(held > 0 && held < big.size());

        const qint64 sentBefore = hostSentBytes();
        const Result again = client.cli(arguments);
        const qint64 sentAfter = hostSentBytes() - sentBefore;
        QVERIFY_RESULT(again, 0);
        QCOMPARE(again.out, "Saved big.bin (" + entrySize("big.bin") + ") to " + saved + "\n");
        QVERIFY(readFile(saved) == big);
        QCOMPARE(leftThere(), QStringList{"big.bin"});
        if (toFolder)
            QVERIFY(!QFileInfo::exists(client.downloads() + "/big.bin"));
        // Counted on the host's side of the link: the rest of the file, its packets' headers, the
        // listing and the proof; a window's worth at most beyond the rest.
        const qint64 remainder = big.size() - held;
        qInfo().noquote() << QStringLiteral("%1 bytes sent by the host for the %2 left after the kill")
                                 .arg(sentAfter)
                                 .arg(remainder);
        QVERIFY2(sentAfter >= remainder && sentAfter <= remainder + remainder / 20 + 1024 * 1024,
                 qPrintable(QStringLiteral("%1 bytes sent for %2 left").arg(sentAfter).arg(remainder)));
        QFile::remove(saved);
    }

    // At a terminal the person sees a bar that fills up to 100 % and then, in its place, the line that
    // tells where the file went; into a pipe, only that line, with no carriage return or escape code.
    void progressBarOnATerminalAndPlainLinesOtherwise() {
        QTemporaryDir into;
        throttleHost(true);
        const Result shown = client.onTerminal({"get", hostName, "big.bin", "--to", into.path()});
        throttleHost(false);
        QVERIFY2(shown.code == 0, qPrintable(shown.out));
        static const QRegularExpression frame(QStringLiteral("\\rbig\\.bin \\[[# ]{24}\\] +(\\d+)%  "));
        QList<int> percents;
        for (auto it = frame.globalMatch(shown.out); it.hasNext();)
            percents.append(it.next().captured(1).toInt());
        QVERIFY2(percents.size() >= 3, qPrintable(shown.out));
        QVERIFY2(std::is_sorted(percents.cbegin(), percents.cend()), qPrintable(shown.out));
        QVERIFY2(percents.first() < 100 && percents.last() == 100, qPrintable(shown.out));
        const QString savedLine =
            "Saved big.bin (" + entrySize("big.bin") + ") to " + into.filePath("big.bin");
        QCOMPARE(screenLines(shown.out), QStringList{savedLine});
        QVERIFY(readFile(into.filePath("big.bin")) == big);

        QTemporaryDir plainInto;
        const Result plain = client.cli({"get", hostName, "note.txt", "big.bin", "--to", plainInto.path()});
        QVERIFY_RESULT(plain, 0);
        QCOMPARE(plain.out, "Saved note.txt (" + entrySize("note.txt") + ") to " +
                                plainInto.filePath("note.txt") + "\nSaved big.bin (" + entrySize("big.bin") +
                                ") to " + plainInto.filePath("big.bin") + "\n");
    }

    void theLargeFileGoes() {
        QVERIFY(QFile::remove(shared.filePath("big.bin")));
        QTRY_VERIFY_WITH_TIMEOUT(entry("big.bin").isEmpty(), timeoutMs);
    }

    void relayCarriesTheSameCommands() {
        if (QByteArray(SENDWICK_RELAY_BINARY).isEmpty())
            QSKIP("sendwick-relay is not built here");
        // The real relay, on the host's side of the link, with a secret the host must present.
        QTemporaryDir relayDir;
        const QByteArray secret = "attic-relay-secret";
        QProcessEnvironment relayEnv = QProcessEnvironment::systemEnvironment();
        relayEnv.insert("SENDWICK_RELAY_SECRET", secret);
        netns::Daemon relay;
        relay.start("ip",
                    nsHost->execArguments({SENDWICK_RELAY_BINARY, "--address", hostAddress, "--port", "0",
                                           "--data", relayDir.filePath("bindings.sqlite"), "--threads", "1"}),
                    relayEnv);
        QVERIFY2(relay.waitForOutput("listening on"), relay.output.constData());
        const QRegularExpression listening(QStringLiteral("listening on [^:]+:(\\d+)"));
        const QString relayUrl =
            "http://" + hostAddress + ":" + listening.match(QString::fromUtf8(relay.output)).captured(1);
        writeFile(relayDir.filePath("secret"), secret + "\n");

        // The running host follows each change of its settings file.
        QVERIFY_RESULT(host.cli({"relay", "set", relayUrl, "--secret-file", relayDir.filePath("secret")}), 0);
        headless.output.clear();
        QVERIFY_RESULT(host.cli({"internet", "on"}), 0);
        QVERIFY2(headless.waitForOutput("Relay: connected"), headless.output.constData());

        // Without waiting for the LAN, the client goes through the relay, with the same proof first.
        QVERIFY_RESULT(client.cli({"relay", "set", relayUrl}), 0);
        QTemporaryDir into;
        const Result got = client.cli({"--wait", "0", "get", hostName, "attic.jpg", "--to", into.path()});
        QVERIFY_RESULT(got, 0);
        QCOMPARE(readFile(into.filePath("attic.jpg")), picture);

        headless.output.clear();
        QVERIFY_RESULT(host.cli({"internet", "off"}), 0);
        QVERIFY2(headless.waitForOutput("Relay: off"), headless.output.constData());
        const Result away = client.cli({"--wait", "0", "ls", hostName});
        QVERIFY_RESULT(away, 4);
        QVERIFY2(away.err.startsWith("sendwick-cli: " + hostName + ": could not be reached"),
                 qPrintable(away.err));
        QVERIFY_RESULT(client.cli({"relay", "set", ""}), 0);
    }

    void runningHostTakesUpAShareChange() {
        QTemporaryDir more;
        writeFile(more.filePath("plan.pdf"), "%PDF-1.4 plan");
        headless.output.clear();
        QVERIFY_RESULT(host.cli({"share", "add", more.path()}), 0);
        QVERIFY2(headless.waitForOutput("Sharing 2 folders (3 files)"), headless.output.constData());
        QVERIFY(!entry("plan.pdf").isEmpty());
        // Followed from the settings file alone: the host is not started over as well, which would read
        // the folders a second time.
        QVERIFY2(!headless.output.contains("Rereading the settings"), headless.output.constData());
        QCOMPARE(headless.output.count("Scanning " + more.path().toUtf8() + "\n"), 1);
    }

    // A person may still send SIGHUP: the host reads its settings again, as at a restart.
    void sighupRereadsTheSettings() {
        headless.output.clear();
        ::kill(pid_t(headless.process.processId()), SIGHUP);
        QVERIFY2(headless.waitForOutput("Rereading the settings"), headless.output.constData());
        QVERIFY2(headless.waitForOutput("Listening on"), headless.output.constData());
        QVERIFY_RESULT(client.cli({"ls", hostName}), 0);
    }

    void newPinRevokesThePairing() {
        QVERIFY_RESULT(host.cli({"pin", "new"}), 0);
        // The running host takes the new PIN from its settings file within a moment.
        QTRY_VERIFY_WITH_TIMEOUT(client.cli({"ls", hostName}).code == 3, timeoutMs);
        const Result refused = client.cli({"ls", hostName});
        QVERIFY_RESULT(refused, 3);
        QVERIFY2(refused.err.startsWith("sendwick-cli: " + hostName + ": not paired"),
                 qPrintable(refused.err));
        // Pairing again with the new PIN is what helps.
        QVERIFY_RESULT(client.cli({"pair", hostName, host.cli({"pin"}).out.trimmed()}), 0);
        QVERIFY_RESULT(client.cli({"ls", hostName}), 0);
    }

    void removingOneDeviceRevokesOnlyIt() {
        const Result listed = host.cli({"devices", "--json"});
        QVERIFY_RESULT(listed, 0);
        QString laptopId;
        for (const QJsonValue row : QJsonDocument::fromJson(listed.out.toUtf8()).array())
            if (row[QStringLiteral("name")].toString() == QStringLiteral("Laptop"))
                laptopId = row[QStringLiteral("id")].toString();
        QVERIFY2(!laptopId.isEmpty(), qPrintable(listed.out));
        QVERIFY(host.cli({"devices"}).out.contains(laptopId + "  Laptop  paired "));

        QVERIFY_RESULT(host.cli({"devices", "revoke", "no-such-device"}), 2);
        QVERIFY_RESULT(host.cli({"devices", "revoke", laptopId}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(client.cli({"ls", hostName}).code == 3, timeoutMs);
        const Result refused = client.cli({"ls", hostName});
        QVERIFY_RESULT(refused, 3);
        QVERIFY2(refused.err.startsWith("sendwick-cli: " + hostName + ": not paired"),
                 qPrintable(refused.err));
        QVERIFY(!host.cli({"devices"}).out.contains("Laptop"));
        QVERIFY_RESULT(client.cli({"pair", hostName, host.cli({"pin"}).out.trimmed()}), 0);
    }

    void sigtermStopsTheHostInOrder() {
        headless.output.clear();
        ::kill(pid_t(headless.process.processId()), SIGTERM);
        QVERIFY(headless.process.waitForFinished(10000));
        headless.output += headless.process.readAll();
        QCOMPARE(headless.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(headless.process.exitCode(), 0);
        QVERIFY2(headless.output.contains("Stopped"), headless.output.constData());
        // The advert went with it, and a paired device that is gone is unreachable.
        QTRY_VERIFY_WITH_TIMEOUT(!client.cli({"discover", "--seconds", "1"}).out.contains(hostName),
                                 timeoutMs);
        const Result gone = client.cli({"--wait", "1", "ls", hostName});
        QVERIFY_RESULT(gone, 4);
        QVERIFY2(gone.err.startsWith("sendwick-cli: " + hostName + ": not found on the local network"),
                 qPrintable(gone.err));
        QVERIFY_RESULT(client.cli({"forget", hostName}), 0);
        QVERIFY_RESULT(client.cli({"ls", hostName}), 3);
    }
};

QTEST_GUILESS_MAIN(HeadlessTest)
#include "test_headless.moc"
