// The headless host against the desktop program hidden (its window on the offscreen platform, no screen),
// sharing the same folders, one after the other in the same run: resident memory and CPU while idle, then
// the download throughput of one large file fetched by curl from each. The goal for the headless host is
// an idle resident size of at most 40 MiB.
//
//   bench_headless [idle seconds, default 60] [file MiB, default 512]
//
// Neither program reaches avahi-daemon (their system bus address leads nowhere), so nothing is announced
// on the machine's network; both report the outage and serve on loopback all the same.
#include "host_bench_support.h"
#include "models/shared_file.h"
#include "sharing/host_protocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Results of one program's run. Sizes are in MiB, and a CPU figure of 100 means one core kept
// fully busy. The fields start at zero because the average is built by adding samples and the peak
// by taking the larger value.
struct Figures {
    double rssAverageMiB = 0;
    double rssPeakMiB = 0;
    double cpuPercent = 0;
    double mibPerSecond = 0;
    double rssAfterDownloadMiB = 0;
};

// Takes the number from the VmRSS line, which the kernel gives in KiB: "VmRSS:   41984 kB" loses
// its six-character label, is trimmed, and its first word 41984 divided by 1024 gives 41.0. The
// result is 0 when the process has no readable status, for example because it has ended.
double rssMiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Blocks until the program ends, for at most two minutes, and returns its standard output. A
// non-zero exit code is reported but does not stop the bench, so callers must check the output
// they get. `quiet` is for calls that are expected to fail, such as polling a host that is still
// starting.
QByteArray run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
               bool quiet = false) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    process.waitForFinished(120000);
    if (process.exitCode() != 0 && !quiet)
        std::fprintf(stderr, "%s %s failed: %s\n", qPrintable(program), qPrintable(arguments.join(' ')),
                     process.readAllStandardError().constData());
    return process.readAllStandardOutput();
}

// The caller's arguments come after the default time limit, so a second --max-time among them
// replaces the 600 seconds; the start-up poll uses this to give up after one second. curl runs in
// the bench's own environment, not the altered one of the host.
QByteArray curl(const QStringList &arguments, bool quiet = false) {
    return run(QStringLiteral("curl"), QStringList{"-s", "--max-time", "600"} + arguments,
               QProcessEnvironment::systemEnvironment(), quiet);
}

void fail(const char *what) {
    std::fprintf(stderr, "bench_headless: %s\n", what);
    std::exit(1);
}

// Runs one program through its whole life: start, wait until it answers, idle sampling, pairing,
// three downloads, shutdown. The caller must already have stored the name "Bench " plus `kind` and
// the shared folder in `config`, since the start-up check waits for that name. Any step that fails
// ends the bench, so returned figures come from a complete run.
Figures measure(const QString &kind, const QString &program, const QStringList &arguments,
                const QProcessEnvironment &env, const QString &cli, const QString &config,
                const QString &bigFile, int idleSeconds) {
    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(program, arguments);
    if (!host.waitForStarted())
        fail("the host did not start");
    // Must match the name main() sets through the command line tool; it tells this host apart from
    // another program answering on the same port.
    const QString name = QStringLiteral("Bench ") + kind;
    // Up when its server answers as itself on the preferred port (the two run one after the other).
    const QDeadlineTimer up(60000);
    // No connection or an answer that is not JSON gives an empty object, whose name is an empty
    // string, so the loop simply tries again. It gives up after 60 seconds, or at once when the
    // process has ended.
    while (true) {
        const QJsonObject ping =
            QJsonDocument::fromJson(
                curl({"--max-time", "1",
                      "http://127.0.0.1:8723" + HostProtocol::path(protocol::RouteId::ping)},
                     true))
                .object();
        if (ping.value("name").toString() == name)
            break;
        if (up.hasExpired() || host.state() == QProcess::NotRunning)
            fail("the host did not answer on port 8723 (is another program holding it?)");
        QThread::msleep(200);
    }
    // Start-up work (the scan, the first writes) is over before idling is measured.
    QThread::sleep(5);
    const qint64 pid = host.processId();
    Figures figures;
    // Taken after the settling pause, so CPU time spent on starting up is subtracted from the idle
    // figure.
    const double cpuBefore = bench::cpuSeconds(pid);
    QElapsedTimer clock;
    clock.start();
    int samples = 0;
    // One sample a second, so 60 idle seconds give about 60 samples. The sum is kept in
    // rssAverageMiB until it is divided below.
    while (clock.elapsed() < idleSeconds * 1000) {
        const double rss = rssMiB(pid);
        figures.rssAverageMiB += rss;
        figures.rssPeakMiB = std::max(figures.rssPeakMiB, rss);
        ++samples;
        QThread::msleep(1000);
    }
    const double elapsed = clock.elapsed() / 1000.0;
    // Uses the measured time, not the requested one, because the last sleep can overrun it. With
    // 0.3 CPU seconds used in 60 seconds the result is 0.5 percent.
    figures.cpuPercent = (bench::cpuSeconds(pid) - cpuBefore) / elapsed * 100.0;
    figures.rssAverageMiB /= std::max(samples, 1);

    // The tool gets the same configuration folder and environment as the host, so it reads that
    // host's PIN. Trimming removes the line end, which would otherwise break the JSON string
    // below.
    const QString pin = QString::fromUtf8(run(cli, {"--config", config, "pin"}, env)).trimmed();
    const QJsonObject paired =
        QJsonDocument::fromJson(
            curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                  QStringLiteral(R"({"pin":"%1","deviceId":"0bec4001","deviceName":"curl"})").arg(pin),
                  "http://127.0.0.1:8723" + HostProtocol::path(protocol::RouteId::pair)}))
            .object();
    const QString token = paired.value("token").toString();
    // Covers every way pairing can fail: a missing answer, invalid JSON and a refusal without a
    // token all end up as an empty string.
    if (token.isEmpty())
        fail("pairing with the host failed");
    // The id is computed from the file's path, so the bench needs no file listing before the
    // download.
    const QString url = "http://127.0.0.1:8723" +
                        HostProtocol::path(protocol::RouteId::download, SharedFile::idForPath(bigFile));
    // The best of three rounds counts, so one round slowed by other work on the machine does not
    // lower the result. curl reports bytes per second: 536870912 becomes 512 MiB/s.
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        const double bytesPerSecond =
            curl({"-o", "/dev/null", "-w", "%{speed_download}", "-H", "Authorization: Bearer " + token, url})
                .toDouble();
        best = std::max(best, bytesPerSecond);
    }
    figures.mibPerSecond = best / (1024.0 * 1024.0);
    // Must be read before the process is told to stop, as its /proc entry goes away with it.
    figures.rssAfterDownloadMiB = rssMiB(pid);
    ::kill(pid_t(pid), SIGTERM);
    // The wait matters for the next program, which needs port 8723 free. A host that ignores
    // SIGTERM for 15 seconds is killed.
    if (!host.waitForFinished(15000)) {
        host.kill();
        host.waitForFinished();
    }
    return figures;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0 in atoi and is then raised to the minimum, so "abc"
    // gives 5 seconds.
    const int idleSeconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    const qint64 fileMiB = argc > 2 ? std::max(16, std::atoi(argv[2])) : 512;
    // Both programs are expected in the "desktop" folder beside the one holding this bench.
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../desktop/");
    const QString cli = dir + QStringLiteral("sendwick-cli");
    const QString desktop = dir + QStringLiteral("sendwick");

    QTemporaryDir root;
    // The shares: 2,000 small files in 20 folders and one large file.
    const QString shares = root.filePath("shares");
    // The fixed seed gives the same file contents in every run.
    QRandomGenerator random(8723);
    for (int folder = 0; folder < 20; ++folder) {
        QDir().mkpath(QStringLiteral("%1/album %2").arg(shares).arg(folder));
        for (int file = 0; file < 100; ++file) {
            QFile out(QStringLiteral("%1/album %2/photo %3.jpg").arg(shares).arg(folder).arg(file));
            if (!out.open(QIODevice::WriteOnly))
                fail("cannot write the shared files");
            QByteArray bytes(4096, Qt::Uninitialized);
            // fillRange counts 32-bit words, not bytes: 4096 bytes are 1024 words.
            random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            out.write(bytes);
        }
    }
    const QString bigFile = shares + QStringLiteral("/video.mkv");
    {
        // The enclosing block closes the file, so its buffered end is written out before a host
        // reads it.
        QFile out(bigFile);
        if (!out.open(QIODevice::WriteOnly))
            fail("cannot write the large file");
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 i = 0; i < fileMiB; ++i) {
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            out.write(block);
        }
    }

    std::printf("Shares: 2,000 files of 4 KiB and one of %lld MiB; idle for %d s each\n", fileMiB,
                idleSeconds);
    std::fflush(stdout);
    QHash<QString, Figures> results;
    for (const QString &kind : {QStringLiteral("headless"), QStringLiteral("desktop")}) {
        // Each program gets a home of its own, which keeps their settings apart from each other
        // and from those of the user.
        const QString home = root.filePath(kind);
        const QString config = home + QStringLiteral("/.config/Sendwick");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.filePath("no-bus"));
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        // Name and share are stored before the program starts, so its first scan already covers
        // the files.
        run(cli, {"--config", config, "name", "Bench " + kind}, env);
        run(cli, {"--config", config, "share", "add", shares}, env);
        QStringList arguments;
        QString program = cli;
        if (kind == QStringLiteral("headless")) {
            arguments = {"--config", config, "host"};
        } else {
            // The settings object below lives for a single statement, and its destructor writes
            // the file, so the value is on disk before the program starts.
            program = desktop;
            // The desktop program shares at start when told to, and draws its window on no screen.
            QSettings(config + QStringLiteral("/Sendwick.conf"), QSettings::IniFormat)
                .setValue(QStringLiteral("auto_start_host"), true);
            env.insert("QT_QPA_PLATFORM", "offscreen");
            // The same diagnostics as the headless host writes: warnings only.
            env.insert("QT_LOGGING_RULES", "sendwick.*.debug=false;sendwick.*.info=false");
        }
        results.insert(kind, measure(kind, program, arguments, env, cli, config, bigFile, idleSeconds));
        const Figures &f = results[kind];
        std::printf(
            "%-9s idle RSS %.1f MiB (peak %.1f), CPU %.2f %%, download %.0f MiB/s, RSS after it %.1f MiB\n",
            qPrintable(kind), f.rssAverageMiB, f.rssPeakMiB, f.cpuPercent, f.mibPerSecond,
            f.rssAfterDownloadMiB);
        std::fflush(stdout);
    }
    const Figures &h = results["headless"];
    const Figures &d = results["desktop"];
    // A value below 1 means the headless host uses less: 30 MiB against 120 MiB prints 0.25. The
    // CPU ratio prints 0 when the desktop program used no measurable time, which avoids a division
    // by zero.
    std::printf("\nheadless / desktop: idle RSS %.2f, CPU %.2f, throughput %.2f\n",
                h.rssAverageMiB / d.rssAverageMiB, d.cpuPercent > 0 ? h.cpuPercent / d.cpuPercent : 0.0,
                h.mibPerSecond / d.mibPerSecond);
    // The goal is checked against the peak, which is stricter than the average used in the ratio.
    // A missed goal is printed and leaves the exit status at 0.
    std::printf("goal: headless idle RSS <= 40 MiB: %s (%.1f MiB)\n", h.rssPeakMiB <= 40 ? "met" : "MISSED",
                h.rssPeakMiB);
    return 0;
}
