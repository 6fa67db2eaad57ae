// Many small files fetched one after another: the real client lists and downloads every file of a host
// process and records each download as the application does, against nginx + curl fetching the same files
// on one kept-alive connection in the same run. Prints the cost per request for each thousand files, so
// that a cost that grows with the number of files served or received shows.
//
//   bench_many_files [files, default 10000]
//   bench_many_files host <folder>   (internal) a host process sharing one folder
#include "host_bench_support.h"
#include "receiving/auto_download_pass.h"
#include "receiving/client_service.h"
#include "receiving/peer_addressing.h"
#include "receiving/transfers_service.h"

#include <QRandomGenerator>
#include <QSocketNotifier>

using namespace bench;

namespace {

// Runs the event loop until the task has finished, so sockets and timers keep working while the
// caller waits.
template <typename T> T await(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}

// The serving side, run as a child process so that main can read its CPU time apart from the
// client's. The READY line is the contract with main, which splits it at spaces and takes port,
// token and device id from positions 1, 2 and 3.
int hostMode(const QString &folder) {
    QTemporaryDir config;
    auto settings = await(SettingsService::create({config.path(), SecretStore::Backend::file}));
    FileIndex index;
    await(index.setFolders({MonitoredFolder{folder, QStringLiteral("Share"), {}}}));
    HostServer server(&index, settings.get());
    server.setPreferredPort(0);
    await(server.start());
    const QString token = await(settings->issueToken(QStringLiteral("be7c4001"), QStringLiteral("Bench")));
    std::printf("READY %d %s %s\n", server.port(), qPrintable(token), qPrintable(settings->deviceId()));
    // Standard output is a pipe here and therefore fully buffered; without the flush the parent
    // would wait for READY until its timeout.
    std::fflush(stdout);
    // Serve until the parent closes our input.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // End of input makes the descriptor readable and read returns 0, so the child also quits when
    // its parent dies. Bytes that do arrive are read and dropped, otherwise the notifier would
    // keep firing for them.
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    // The server holds a pointer to the index, so it is stopped before the index is disposed of.
    const int code = QCoreApplication::exec();
    await(server.stop());
    index.dispose();
    return code;
}

// Files of 1 to 64 KiB, the same for every run.
qint64 makeFiles(const QString &folder, int count) {
    QDir().mkpath(folder);
    // The fixed seed yields the same sequence of sizes on each run, which keeps runs comparable.
    QRandomGenerator random(7);
    QByteArray pattern(64 * 1024, '\0');
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = char((i * 131) ^ (i >> 7));
    qint64 total = 0;
    for (int i = 0; i < count; ++i) {
        // The upper bound of bounded() is exclusive, so the + 1 makes 64 KiB reachable: sizes run
        // from 1024 to 65536, and the largest just fits the pattern written below.
        const int size = 1024 + int(random.bounded(63 * 1024 + 1));
        // Five digits padded with zeros, as in f00042.bin. The curl config in main builds the same
        // names by itself, so the two formats must stay equal.
        QFile file(QStringLiteral("%1/f%2.bin").arg(folder).arg(i, 5, 10, QLatin1Char('0')));
        file.open(QIODevice::WriteOnly);
        file.write(pattern.constData(), size);
        total += size;
    }
    return total;
}

// Both lists get their entry at the same moment, so index k means the same thousand in each. Only
// full thousands are entered: 2500 files give two entries.
struct Thousands {
    QList<double> wallMs;    // per thousand requests
    QList<double> hostCpuMs; // per thousand requests, the host process only
};

// A total in milliseconds for a thousand requests goes in, the cost of one comes out: 850 becomes
// "0.850 ms".
QString perRequest(double msPerThousand) {
    return QString::number(msPerThousand / 1000.0, 'f', 3) + QStringLiteral(" ms");
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // Checked before the file count is parsed, because "host" read as a number would be 0 and be
    // refused.
    if (argc == 3 && qstrcmp(argv[1], "host") == 0)
        return hostMode(QString::fromLocal8Bit(argv[2]));
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    // At least one full thousand is needed, since the summary takes first() and last() of the
    // per-thousand lists.
    if (count < 1000) {
        say(QStringLiteral("give at least 1000 files"));
        return 2;
    }

    QTemporaryDir data;
    const QString folder = data.filePath(QStringLiteral("share"));
    const qint64 bytes = makeFiles(folder, count);
    say(QStringLiteral("%1 files, %2 MiB in all").arg(count).arg(double(bytes) / 1048576.0, 0, 'f', 1));

    QProcess host;
    host.setStandardErrorFile(QProcess::nullDevice());
    // Starts this same program again in its host mode.
    host.start(QCoreApplication::applicationFilePath(), {QStringLiteral("host"), folder});
    if (!host.waitForStarted(10000) || !host.waitForReadyRead(60000)) {
        say(QStringLiteral("the host process did not start"));
        return 1;
    }
    const QStringList ready = QString::fromUtf8(host.readLine()).trimmed().split(QLatin1Char(' '));
    // value() gives an empty string for a missing field, so an empty line fails here and does not
    // index past the end.
    if (ready.value(0) != QLatin1String("READY")) {
        say(QStringLiteral("the host process did not get ready"));
        return 1;
    }
    const QString base = QStringLiteral("https://127.0.0.1:") + ready.value(1);
    const QString token = ready.value(2);
    const QString peerId = ready.value(3);

    // nginx + curl: every file on one kept-alive connection.
    Nginx nginx(folder);
    const QString curlOut = data.filePath(QStringLiteral("curl"));
    QDir().mkpath(curlOut);
    QFile config(data.filePath(QStringLiteral("curl.conf")));
    config.open(QIODevice::WriteOnly);
    {
        // The inner scope ends the stream, and so flushes it, before the file is closed and handed
        // to curl.
        QTextStream out(&config);
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i, 5, 10, QLatin1Char('0'));
            out << "url = \"" << nginx.url(QStringLiteral("/") + name) << "\"\noutput = \"" << curlOut << "/"
                << name << "\"\n";
        }
    }
    config.close();
    QElapsedTimer clock;
    clock.start();
    int curlExit = 0;
    run(QStringLiteral("curl"),
        QStringList{QStringLiteral("-s"), QStringLiteral("--fail"), QStringLiteral("-K"), config.fileName()}
            << curlTls(),
        &curlExit);
    // The reference for both client ratios below. It includes starting curl and writing the files
    // out, as the client writes its files too.
    const double nginxMs = double(clock.nsecsElapsed()) / 1e6;
    if (curlExit != 0) {
        say(QStringLiteral("curl failed: %1").arg(curlExit));
        return 1;
    }

    // The receiving side as the application runs it: its own settings, the client, a record per file.
    QTemporaryDir receiverConfig;
    auto settings = await(SettingsService::create({receiverConfig.path(), SecretStore::Backend::file}));
    ClientService client;
    // Finished before the clock restarts, so listMs covers the listing alone.
    await(client.proveHost(base, token, peerId));
    clock.restart();
    const QList<SharedFile> files = await(client.listFiles(base, token, std::chrono::seconds(120)));
    const double listMs = double(clock.nsecsElapsed()) / 1e6;
    // The later steps rely on this equality: the batch at the end leaves its event loop only when
    // exactly `count` transfers have ended.
    if (files.size() != count) {
        say(QStringLiteral("the host listed %1 files, not %2").arg(files.size()).arg(count));
        return 1;
    }
    const QString received = data.filePath(QStringLiteral("received"));
    QDir().mkpath(received);
    Thousands thousands;
    QElapsedTimer total;
    total.start();
    clock.restart();
    // hostCpu moves forward with each thousand, while hostCpuStart stays put for the total.
    double hostCpu = cpuSeconds(host.processId());
    const double hostCpuStart = hostCpu;
    for (int i = 0; i < files.size(); ++i) {
        const SharedFile &file = files.at(i);
        const QString path = received + QLatin1Char('/') + file.name;
        // Each download and its record are awaited before the next begins. That keeps this loop
        // one file at a time, like curl's run, and counts the recording in the cost.
        await(client.download(base, token, file, path));
        await(settings->recordDownload(peerId, file.id, path, path, AutoDownloadPass::fileSignature(file),
                                       std::nullopt));
        // Closes a thousand at i = 999, 1999 and so on. Files after the last full thousand count
        // only in clientMs and hostCpuMs.
        if ((i + 1) % 1000 == 0) {
            thousands.wallMs.append(double(clock.nsecsElapsed()) / 1e6);
            const double cpu = cpuSeconds(host.processId());
            thousands.hostCpuMs.append((cpu - hostCpu) * 1000.0);
            hostCpu = cpu;
            clock.restart();
        }
    }
    const double clientMs = double(total.nsecsElapsed()) / 1e6;
    const double hostCpuMs = (cpuSeconds(host.processId()) - hostCpuStart) * 1000.0;
    // Comes after the timings are taken and before the file size is read, so its own cost is in
    // neither total.
    settings->flushRecords();
    const qint64 prefsBytes = QFileInfo(settings->preferenceFilePath()).size();

    say(QStringLiteral("listing %1 files: %2 ms").arg(count).arg(listMs, 0, 'f', 0));
    say(QStringLiteral("per thousand files: wall ms (per request), host CPU ms"));
    for (int k = 0; k < thousands.wallMs.size(); ++k)
        say(QStringLiteral("  %1-%2: %3 (%4), host CPU %5")
                .arg(k * 1000 + 1)
                .arg((k + 1) * 1000)
                .arg(thousands.wallMs[k], 0, 'f', 0)
                .arg(perRequest(thousands.wallMs[k]))
                .arg(thousands.hostCpuMs[k], 0, 'f', 0));
    // With first at 800 ms and last at 840 ms the ratio printed is 1.05. Fewer than 2000 files
    // leave one entry, which is both first and last, and the ratio is 1.00.
    const double first = thousands.wallMs.first(), last = thousands.wallMs.last();
    say(QStringLiteral("client fetched all: %1 s; nginx + curl on one connection: %2 s")
            .arg(clientMs / 1000.0, 0, 'f', 2)
            .arg(nginxMs / 1000.0, 0, 'f', 2));
    say(QStringLiteral("client / nginx: %1x (target within 3x)").arg(clientMs / nginxMs, 0, 'f', 2));
    say(QStringLiteral("last thousand / first thousand: %1 (target about 1: flat)")
            .arg(last / first, 0, 'f', 2));
    // perRequest expects a figure per thousand, so the total is scaled first: 4000 ms over 10000
    // files is 400 per thousand, printed as 0.400 ms.
    say(QStringLiteral("host CPU per request: first thousand %1, last thousand %2, all %3")
            .arg(perRequest(thousands.hostCpuMs.first()))
            .arg(perRequest(thousands.hostCpuMs.last()))
            .arg(perRequest(hostCpuMs * 1000.0 / count)));
    say(QStringLiteral("receiver's preference file at the end: %1 KiB").arg(prefsBytes / 1024));

    // The same files as the application fetches a batch: through the transfers, a few at a time, each
    // recorded.
    {
        // Declared before the transfers that keep a pointer to it, so it is destroyed after them.
        PeerAddressing addressing(
            PeerAddressing::Sources{[] { return QString(); }, [] { return QList<Peer>(); }, {}});
        const QString batchFolder = data.filePath(QStringLiteral("batch"));
        QDir().mkpath(batchFolder);
        TransfersService::Parts parts;
        parts.client = &client;
        parts.addressing = &addressing;
        parts.tokenFor = [token](const QString &) { return std::optional(token); };
        parts.peerOf = [](const QString &) { return std::optional<Peer>(); };
        parts.folder = [batchFolder] { return batchFolder; };
        // Records the same fields as the loop above, so both ways do the same work per file. The
        // transfer is taken by value, which keeps it alive in the coroutine while the write is
        // awaited; settings is captured by reference and must outlive the transfers.
        parts.record = [&settings, peerId](TransfersService::Transfer done) -> QCoro::Task<void> {
            co_await settings->recordDownload(peerId, done.file.id, done.path, done.path,
                                              AutoDownloadPass::fileSignature(done.file), std::nullopt);
        };
        parts.journalPath = receiverConfig.filePath(QStringLiteral("transfers.json"));
        TransfersService transfers(std::move(parts));
        const Peer peer{peerId, QStringLiteral("Bench"), QString(), 0, false};
        int ended = 0, saved = 0;
        QList<double> batchThousands;
        QEventLoop loop;
        // Connected before the batch starts, so no end is missed. Failed transfers count in
        // `ended` as well, so the loop still finishes; only those found in state done count as
        // saved.
        QObject::connect(&transfers, &TransfersService::transferEnded, [&](const QString &key) {
            const TransfersService::Transfer *t = transfers.find(key);
            ++ended;
            saved += t && t->state == TransfersService::State::done ? 1 : 0;
            // Thousands are counted in the order transfers end, which may differ from the list
            // order as several run at once.
            if (ended % 1000 == 0) {
                batchThousands.append(double(clock.nsecsElapsed()) / 1e6);
                clock.restart();
            }
            if (ended == count)
                loop.quit();
        });
        const double batchCpuStart = cpuSeconds(host.processId());
        // `total` times the whole batch, while `clock` is restarted at each thousand by the
        // handler above.
        total.restart();
        clock.restart();
        transfers.startBatch(peer, files, base, token);
        loop.exec();
        const double batchMs = double(total.nsecsElapsed()) / 1e6;
        const double batchCpu = (cpuSeconds(host.processId()) - batchCpuStart) * 1000.0;
        say(QStringLiteral(
                "through the transfers, %1 at a time: %2 of %3 saved in %4 s; client / nginx: %5x; "
                "host CPU per request %6")
                .arg(TransfersService::concurrent)
                .arg(saved)
                .arg(count)
                .arg(batchMs / 1000.0, 0, 'f', 2)
                .arg(batchMs / nginxMs, 0, 'f', 2)
                .arg(perRequest(batchCpu * 1000.0 / count)));
        if (!batchThousands.isEmpty())
            say(QStringLiteral("  first thousand %1 per request, last thousand %2")
                    .arg(perRequest(batchThousands.first()))
                    .arg(perRequest(batchThousands.last())));
        transfers.dispose();
    }

    // Closing the child's input is the stop signal hostMode waits for; it is killed only if it has
    // not ended after ten seconds.
    host.closeWriteChannel();
    if (!host.waitForFinished(10000))
        host.kill();
    return 0;
}
