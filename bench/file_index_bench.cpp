// Scans a tree of 100,000 files in 1,000 folders and compares the time with `find` printing size,
// modification time and path of every file in the same run. Also times files() and fileById(), the
// longest time the event loop waited during a scan, and the process's peak memory.
//
//   bench_file_index [folders] [files per folder]

#include "index/file_index.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Times are reported as the best of this many rounds, the stall as the worst. It also sets how
// many entries the files() timing removes: one fewer than the rounds, so 2 of 100,000.
constexpr int rounds = 3;

double ms(const QElapsedTimer &timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// The kernel keeps this as a high-water mark, in KiB on Linux, so it never falls during the run.
// It covers this process alone: the shell and find run as children and are not counted.
long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Expects `root` to exist already. Folder 120 goes to group2 (120 / 50); the mkdir of a group is
// repeated for each of its folders, and the failure because it already exists is ignored.
void buildTree(const QString &root, int folders, int filesPerFolder) {
    const QByteArray base = QFile::encodeName(root);
    for (int d = 0; d < folders; ++d) {
        // Two levels, as real photo and document folders tend to be.
        const QByteArray group = base + "/group" + QByteArray::number(d / 50);
        ::mkdir(group.constData(), 0755);
        const QByteArray dir = group + "/folder " + QByteArray::number(d);
        ::mkdir(dir.constData(), 0755);
        for (int f = 0; f < filesPerFolder; ++f) {
            // Numbers run on across folders, so no two files share a name: with 100 files per
            // folder, file 5 of folder 120 is IMG_12005.jpg.
            const QByteArray path = dir + "/IMG_" + QByteArray::number(d * filesPerFolder + f) + ".jpg";
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0) {
                std::perror(path.constData());
                std::exit(1);
            }
            // Sizes go from 0 to 96 bytes and then start over, so the tree also holds empty files.
            const QByteArray content(f % 97, 'x');
            if (::write(fd, content.constData(), size_t(content.size())) < 0)
                std::perror("write");
            ::close(fd);
        }
    }
}

// The root is handed to the shell as `$0` rather than pasted into the command, so spaces or quotes
// in it need no escaping. The time includes starting the shell and find.
double timeFind(const QString &root) {
    QElapsedTimer timer;
    timer.start();
    const int code =
        QProcess::execute(QStringLiteral("/bin/sh"),
                          {QStringLiteral("-c"),
                           QStringLiteral("find \"$0\" -type f -printf '%s %T@ %p\\n' > /dev/null"), root});
    const double elapsed = ms(timer);
    if (code != 0) {
        std::fprintf(stderr, "find failed (%d)\n", code);
        std::exit(1);
    }
    return elapsed;
}

struct ScanFigures {
    double elapsed = 0;
    double longestStall = 0;
};

// waitFor runs the event loop until the task is done, so the ticker fires during the scan whenever
// the loop is free. The longest gap between two ticks is the longest the loop was held.
ScanFigures timeSetFolders(FileIndex &index, const QList<MonitoredFolder> &folders) {
    ScanFigures figures;
    QElapsedTimer sinceTick;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        figures.longestStall = std::max(figures.longestStall, ms(sinceTick));
        sinceTick.restart();
    });
    QElapsedTimer timer;
    timer.start();
    sinceTick.start();
    // With an interval of zero the timer fires on every pass of the loop, so no waiting time of
    // its own is mixed into the gaps.
    ticker.start(0);
    QCoro::waitFor(index.setFolders(folders));
    figures.elapsed = ms(timer);
    // Counts the stretch after the last tick too. If the loop never got round to the ticker, this
    // gap is the whole scan.
    figures.longestStall = std::max(figures.longestStall, ms(sinceTick));
    return figures;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int folders = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int perFolder = argc > 2 ? std::atoi(argv[2]) : 100;
    const long rssAtStart = peakRssKb();

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString root = dir.path() + QStringLiteral("/Shared");
    ::mkdir(QFile::encodeName(root).constData(), 0755);
    std::printf("building %d files in %d folders under %s\n", folders * perFolder, folders, qPrintable(root));
    buildTree(root, folders, perFolder);
    // The result is dropped: this run only brings the tree's metadata into the system's cache.
    timeFind(root); // both sides then start from a warm cache

    const QList<MonitoredFolder> shared{{root, QStringLiteral("Shared"), {}}};
    double findBest = 1e18, scanBest = 1e18, scanOnlyBest = 1e18, stallWorst = 0;
    double dropBest = 1e18, watchBest = 1e18;
    {
        // Without a watcher first, to show what setting up the watches adds.
        FileIndex unwatched(DirectoryWatcherFactory{});
        for (int round = 0; round < rounds; ++round) {
            scanOnlyBest = std::min(scanOnlyBest, timeSetFolders(unwatched, shared).elapsed);
            QElapsedTimer timer;
            timer.start();
            // Emptying the index is timed by itself, and leaves the next round's scan to start
            // with no folders set.
            QCoro::waitFor(unwatched.setFolders({}));
            dropBest = std::min(dropBest, ms(timer));
            timer.restart();
            const auto watcher = createDirectoryWatcher();
            // The clock is read while the watcher still exists, so tearing it down is not part of
            // the figure.
            watcher->start(root);
            watchBest = std::min(watchBest, ms(timer));
        }
    }
    FileIndex index;
    for (int round = 0; round < rounds; ++round) {
        // find and the scan take turns, so a change in machine load during the run tends to touch
        // both sides of the ratio.
        findBest = std::min(findBest, timeFind(root));
        const ScanFigures withWatch = timeSetFolders(index, shared);
        scanBest = std::min(scanBest, withWatch.elapsed);
        stallWorst = std::max(stallWorst, withWatch.longestStall);
    }

    QElapsedTimer timer;
    QList<SharedFile> files;
    double filesMs = 1e18;
    for (int round = 0; round < rounds; ++round) {
        // After any change the next call sorts anew; removing one entry is such a change.
        if (!files.isEmpty())
            index.removeFile(files.first().id);
        // Lets go of the previous round's list before the clock starts, so freeing it is not
        // charged to files().
        files.clear();
        timer.start();
        files = index.files();
        filesMs = std::min(filesMs, ms(timer));
    }
    timer.restart();
    const QList<SharedFile> again = index.files();
    const double filesAgainMs = ms(timer);

    // Reference for files(): the bare sort of the same display paths, case-sensitive, nothing copied.
    double sortReferenceMs = 1e18;
    for (int round = 0; round < rounds; ++round) {
        QStringList paths;
        paths.reserve(files.size());
        for (const SharedFile &file : index.files())
            paths.append(file.path);
        // Reversed so that the sort is not handed paths already in order. Building and reversing
        // the list stay outside the timed part.
        std::reverse(paths.begin(), paths.end());
        timer.restart();
        std::sort(paths.begin(), paths.end());
        sortReferenceMs = std::min(sortReferenceMs, ms(timer));
    }

    // `files` was taken after the last removal, so every id in it should still be found; the exit
    // code depends on that.
    timer.restart();
    qint64 found = 0;
    for (const SharedFile &file : files)
        found += index.fileById(file.id) ? 1 : 0;
    const double lookupsMs = ms(timer);

    QFile loadavg(QStringLiteral("/proc/loadavg"));
    // The file's text ends with its own newline, so the format has none. If it cannot be opened,
    // the line is left out.
    if (loadavg.open(QIODevice::ReadOnly))
        std::printf("load average:                     %s", loadavg.readAll().constData());
    std::printf("files indexed:                    %lld (%d made, %d removed while timing files())\n",
                qlonglong(index.fileCount()), folders * perFolder, rounds - 1);
    std::printf("find -printf (reference, best):   %8.1f ms\n", findBest);
    std::printf("setFolders, scan + watch (best):  %8.1f ms   ratio to find %.2fx (target <= 3x)\n", scanBest,
                scanBest / findBest);
    std::printf("setFolders, scan only (best):     %8.1f ms   ratio to find %.2fx\n", scanOnlyBest,
                scanOnlyBest / findBest);
    std::printf("  of which dropping all entries:  %8.1f ms, watching the tree: %.1f ms\n", dropBest,
                watchBest);
    std::printf("longest event-loop wait in scan:  %8.1f ms\n", stallWorst);
    std::printf("files() on %lld entries (best): %8.1f ms   (target < 150 ms)\n", qlonglong(files.size()),
                filesMs);
    std::printf("files() again, nothing changed:   %8.3f ms\n", filesAgainMs);
    std::printf("sort of the bare paths (reference): %6.1f ms   ratio %.2fx\n", sortReferenceMs,
                filesMs / sortReferenceMs);
    // Milliseconds become nanoseconds per lookup: 20 ms over 99,998 files is about 200 ns. The
    // lower bound of 1 avoids dividing by zero when the tree is empty.
    std::printf("fileById x %lld:                  %8.1f ms   (%.0f ns each, %lld found)\n",
                qlonglong(files.size()), lookupsMs,
                lookupsMs * 1e6 / double(std::max<qsizetype>(1, files.size())), qlonglong(found));
    std::printf("peak RSS:                         %8.1f MB   (at start %.1f MB; target < 150 MB)\n",
                double(peakRssKb()) / 1024.0, double(rssAtStart) / 1024.0);
    index.dispose();
    // Only the consistency checks decide the exit code; a missed time or memory target shows in
    // the printed figures alone.
    return found == files.size() && again.size() == files.size() ? 0 : 1;
}
