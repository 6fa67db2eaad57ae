// Many files copied into a shared folder and deleted again while a client keeps asking "/ping": how long
// the host takes to answer throughout, and how soon after the last file event the index is what a fresh
// scan finds. The host runs as the application runs it (host server, file index, the platform's directory
// watcher), with a listener that reads what the dashboard reads on every notification. For reference,
// "/ping" is timed on the same host while it is idle.
//
//   bench_file_burst [files copied, default 20000] [files already shared, default 20000]

#include "host_bench_support.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>

using namespace bench;

namespace {

QAtomicInt watcherOverflows;

// Request log lines are dropped; a lost-events report is counted.
void quietMessages(QtMsgType, const QMessageLogContext &, const QString &message) {
    if (message.contains(QStringLiteral("too many changes")))
        watcherOverflows.ref();
}

// `files` files of 1 KiB in folders of 100, below `root`.
void buildTree(const QString &root, int files, const char *prefix) {
    const QByteArray base = QFile::encodeName(root);
    ::mkdir(base.constData(), 0755);
    const QByteArray content(1024, 'x');
    for (int i = 0; i < files; ++i) {
        const QByteArray dir = base + "/folder " + QByteArray::number(i / 100);
        if (i % 100 == 0)
            ::mkdir(dir.constData(), 0755);
        const QByteArray path = dir + "/" + prefix + QByteArray::number(i) + ".jpg";
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, content.constData(), size_t(content.size())) != content.size()) {
            std::perror(path.constData());
            std::exit(1);
        }
        ::close(fd);
    }
}

// "/ping" asked from a thread of its own every 10 ms until stopped.
class Pinger {
public:
    explicit Pinger(quint16 port) {
        thread = std::thread([this, port] {
            while (!stopping) {
                const double ms = ping(port);
                if (ms < 0)
                    ++failures;
                else
                    latencies.append(ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            exited = true;
        });
    }
    // Stops and returns "N answered, F failed, p50 …, p99 …, max …".
    QString finish() {
        stopping = true;
        // A ping under way is answered by this thread's event loop.
        while (!exited)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        thread.join();
        const double max = latencies.isEmpty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end());
        p99 = percentile(latencies, 99);
        return QStringLiteral("%1 answered, %2 failed, p50 %3 ms, p99 %4 ms, max %5 ms")
            .arg(latencies.size())
            .arg(failures)
            .arg(percentile(latencies, 50), 0, 'f', 2)
            .arg(p99, 0, 'f', 2)
            .arg(max, 0, 'f', 2);
    }
    double p99 = 0;

private:
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> exited{false};
    QList<double> latencies; // read only after the thread is joined
    int failures = 0;
};

// Runs the event loop until `done` holds; returns the milliseconds that took, or -1 after `limitMs`.
template <typename Done> double pumpUntil(Done done, int limitMs = 120000) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > limitMs)
            return -1;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return double(waited.nsecsElapsed()) / 1e6;
}

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

QStringList contents(const FileIndex &index) {
    QStringList lines;
    for (const SharedFile &file : index.files())
        lines.append(file.path + QLatin1Char(' ') + file.id + QLatin1Char(' ') + QString::number(file.size) +
                     QLatin1Char(' ') + QString::number(file.modified.micros));
    return lines;
}

bool matchesFreshScan(const QString &folder, const FileIndex &index) {
    FileIndex fresh{DirectoryWatcherFactory()};
    QCoro::waitFor(fresh.setFolders({MonitoredFolder{folder, QStringLiteral("Share"), {}}}));
    return contents(fresh) == contents(index);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietMessages);
    const int copied = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    const int existing = argc > 2 ? QByteArray(argv[2]).toInt() : 20000;

    QTemporaryDir data;
    const QString folder = data.filePath(QStringLiteral("share"));
    const QString source = data.filePath(QStringLiteral("source"));
    say(QStringLiteral("Creating %1 files to share and %2 to copy in...").arg(existing).arg(copied));
    buildTree(folder, existing, "IMG_");
    buildTree(source, copied, "NEW_");
    Host host(folder);
    if (host.index->fileCount() != existing) {
        say(QStringLiteral("the index holds %1 files, not %2").arg(host.index->fileCount()).arg(existing));
        return 1;
    }

    // What the dashboard reads on every notification: the tile's count and its first 200 files.
    int notifications = 0;
    double slowestListener = 0;
    double slowestListenerCpu = 0; // of which this thread ran on a CPU; the rest it waited for one
    QObject::connect(host.index.get(), &FileIndex::changed, [&] {
        ++notifications;
        const double cpuBefore = threadCpuMs();
        QElapsedTimer spent;
        spent.start();
        const FileIndex::FolderFiles shown = host.index->filesOf(QStringLiteral("Share"), 200);
        Q_UNUSED(shown);
        if (const double ms = double(spent.nsecsElapsed()) / 1e6; ms > slowestListener) {
            slowestListener = ms;
            slowestListenerCpu = threadCpuMs() - cpuBefore;
        }
    });
    // The longest the event loop went without getting round to a 1 ms timer.
    double longestStall = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestStall = std::max(longestStall, double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
    });
    ticker.start(1);
    const quint16 port = quint16(host.server->port());
    const auto settled = [&](int count) {
        return
            [&host, count] { return host.index->fileCount() == count && !host.index->hasPendingChanges(); };
    };

    Pinger idle(port);
    pumpUntil([] { return false; }, 3000);
    say(QStringLiteral("/ping on the idle host (reference): ") + idle.finish());

    bool allMatched = true;
    double worstP99 = 0;
    double worstSettle = 0;
    const QString incoming = folder + QStringLiteral("/incoming");
    struct Phase {
        QString name;
        QString program;
        QStringList arguments;
        int expected;
    };
    const QList<Phase> phases = {
        {QStringLiteral("copied in"),
         QStringLiteral("cp"),
         {QStringLiteral("-r"), source, incoming},
         existing + copied},
        {QStringLiteral("deleted"), QStringLiteral("rm"), {QStringLiteral("-rf"), incoming}, existing},
    };
    for (const Phase &phase : phases) {
        notifications = 0;
        slowestListener = 0;
        slowestListenerCpu = 0;
        longestStall = 0;
        sinceTick.restart();
        watcherOverflows.storeRelaxed(0);
        Pinger pinger(port);
        QElapsedTimer timer;
        timer.start();
        run(phase.program, phase.arguments);
        const double busy = double(timer.nsecsElapsed()) / 1e6;
        // The last file event comes before the program ends.
        const double settle = pumpUntil(settled(phase.expected));
        const QString latency = pinger.finish();
        const bool matched = settle >= 0 && matchesFreshScan(folder, *host.index);
        allMatched = allMatched && matched;
        worstP99 = std::max(worstP99, pinger.p99);
        worstSettle = settle < 0 ? 1e9 : std::max(worstSettle, settle);
        say(QStringLiteral("%1 files %2 in %3 s; /ping meanwhile: %4")
                .arg(copied)
                .arg(phase.name)
                .arg(busy / 1000.0, 0, 'f', 2)
                .arg(latency));
        const double stall = longestStall;
        say(QStringLiteral(
                "  index equal to a fresh scan %1 ms after the last file event (%2); %3 notifications "
                "(slowest dashboard read %4 ms, %7 ms of it on a CPU), %5 watcher overflows; longest "
                "event-loop "
                "stall %6 ms")
                .arg(settle, 0, 'f', 0)
                .arg(matched ? QStringLiteral("checked") : QStringLiteral("NOT EQUAL"))
                .arg(notifications)
                .arg(slowestListener, 0, 'f', 1)
                .arg(watcherOverflows.loadRelaxed())
                .arg(stall, 0, 'f', 1)
                .arg(slowestListenerCpu, 0, 'f', 1));
    }
    say(QStringLiteral("worst /ping p99 %1 ms (target under 100 ms); worst time to a fresh-scan index %2 ms "
                       "(target within 2000 ms)")
            .arg(worstP99, 0, 'f', 2)
            .arg(worstSettle, 0, 'f', 0));
    return allMatched ? 0 : 1;
}
