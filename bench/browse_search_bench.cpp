// Typing into the browse page's search over a large file list. Loads 100,000 files into a BrowseModel,
// types bursts of keys at a quick typist's pace through the search field's entry point, and reports how
// long each key holds the event loop and how long after the last key of a burst the list shows its
// result. The reference, measured in the same run on the same list, is what every key used to cost: a
// scan of every path, a sort of the matches and an index of their rows.
//
//   bench_browse_search [files] [milliseconds between keys]

#include "ui/client/browse_model.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <qcoro/qcorotask.h>

namespace {

double ms(qint64 ns) {
    return double(ns) / 1e6;
}

QList<SharedFile> makeFiles(int count) {
    static const char *labels[] = {"Photos", "DCIM", "Documents", "Music", "Videos"};
    static const char *kinds[] = {".jpg", ".png", ".pdf", ".mp3", ".mp4", ".txt"};
    QList<SharedFile> files;
    files.reserve(count);
    for (int i = 0; i < count; ++i) {
        SharedFile f;
        f.id = QString::number(i, 16).rightJustified(8, QLatin1Char('0'));
        f.name = (i % 3 == 0   ? QStringLiteral("IMG_")
                  : i % 3 == 1 ? QStringLiteral("Report ")
                               : QStringLiteral("trip-")) +
                 QString::number(i) + QLatin1String(kinds[i % 6]);
        f.path = QLatin1String(labels[i % 5]) +
                 QStringLiteral("/%1/Event %2/").arg(2000 + i % 25).arg(i % 400) + f.name;
        f.size = 1000 + i;
        f.modified = Instant::fromMillis(1'600'000'000'000 + qint64(i) * 7919 % 100'000'000);
        files.append(f);
    }
    return files;
}

// What each key cost before: every path scanned, the matches sorted newest first, their rows indexed.
double referenceKey(const QList<SharedFile> &files, const QStringList &lowerPaths, const QString &query) {
    QElapsedTimer timer;
    timer.start();
    const QString needle = query.toLower();
    QList<int> rows;
    for (int i = 0; i < files.size(); ++i)
        if (needle.isEmpty() || lowerPaths.at(i).contains(needle))
            rows.append(i);
    std::stable_sort(rows.begin(), rows.end(),
                     [&](int a, int b) { return files.at(a).modified > files.at(b).modified; });
    QHash<QString, int> rowOf;
    for (int row = 0; row < rows.size(); ++row)
        rowOf.insert(files.at(rows.at(row)).id, row);
    return ms(timer.nsecsElapsed());
}

struct Burst {
    double longestKey = 0; // the longest a key held the event loop
    double shownAfter = 0; // from the last key until the list showed its result
    double filterCost = 0; // after the pause: the one filtering pass of the burst and the timer's slack
    int rows = 0;
};

// Types `keys` (each the whole field text after that key) `gap` ms apart, as the field would.
Burst typeBurst(BrowseModel &model, const QStringList &keys, int gap) {
    Burst burst;
    QElapsedTimer sinceLastKey;
    bool done = false;
    QEventLoop loop;
    const auto shown = QObject::connect(&model, &QAbstractItemModel::modelReset, [&] {
        if (model.query() == keys.last()) {
            burst.shownAfter = ms(sinceLastKey.nsecsElapsed());
            burst.filterCost = burst.shownAfter - double(BrowseModel::searchDebounce.count());
            done = true;
            loop.quit();
        }
    });
    for (int i = 0; i < keys.size(); ++i) {
        QTimer::singleShot(gap * i, &model, [&, i] {
            QElapsedTimer key;
            key.start();
            model.setSearchText(keys.at(i));
            burst.longestKey = std::max(burst.longestKey, ms(key.nsecsElapsed()));
            if (i + 1 == keys.size())
                sinceLastKey.start();
        });
    }
    QTimer::singleShot(gap * int(keys.size()) + 5000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(shown);
    if (!done)
        std::fprintf(stderr, "the burst ending in \"%s\" never showed\n", qPrintable(keys.last()));
    burst.rows = model.rowCount();
    return burst;
}

QStringList typing(const QString &from, const QString &to) {
    // Backspaces down to the common start, then the new letters one by one.
    int common = 0;
    while (common < from.size() && common < to.size() && from.at(common) == to.at(common))
        ++common;
    QStringList keys;
    for (int n = int(from.size()) - 1; n >= common; --n)
        keys << from.left(n);
    for (int n = common + 1; n <= to.size(); ++n)
        keys << to.left(n);
    return keys;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int gap = argc > 2 ? std::atoi(argv[2]) : 40;

    const QList<SharedFile> files = makeFiles(count);
    QStringList lowerPaths;
    for (const SharedFile &f : files)
        lowerPaths << f.path.toLower();

    BrowseModel model;
    BrowseModel::Backend b;
    b.tokenFor = [](const QString &) { return std::optional<QString>(QStringLiteral("tok")); };
    b.resolveBaseUrls = [](const Peer &) { return QStringList{QStringLiteral("http://127.0.0.1:1")}; };
    b.listFiles = [&files](QString, QString, std::chrono::milliseconds) -> QCoro::Task<QList<SharedFile>> {
        co_return files;
    };
    b.downloadedRecords = [](const QString &) { return QHash<QString, DownloadRecord>(); };
    b.notify = [](const QString &) {};
    model.setBackend(b);
    model.setPeer(
        Peer{QStringLiteral("a0000001"), QStringLiteral("Bench"), QStringLiteral("127.0.0.1"), 1, true});
    QElapsedTimer loadTimer;
    loadTimer.start();
    QCoro::waitFor(model.load());
    const double loadMs = ms(loadTimer.nsecsElapsed());

    // The field's text after each burst; each burst is typed from the previous one.
    const QStringList targets = {QStringLiteral("img_4"),    QStringLiteral("img_42"),
                                 QStringLiteral("trip"),     QStringLiteral("dcim/2019"),
                                 QStringLiteral("report 9"), QString(),
                                 QStringLiteral("event 39/")};
    std::printf("files: %d, keys %d ms apart, debounce %lld ms, load into the model %.1f ms\n", count, gap,
                qlonglong(BrowseModel::searchDebounce.count()), loadMs);
    std::printf("%-12s %5s %9s %12s %12s %12s %9s\n", "search", "keys", "rows", "longest key", "after pause",
                "shown after", "reference");
    QString field;
    double worstShown = 0, worstKey = 0, worstReference = 0, sumReference = 0, sumFilter = 0;
    int bursts = 0;
    for (const QString &target : targets) {
        const QStringList keys = typing(field, target);
        field = target;
        if (keys.isEmpty())
            continue;
        const Burst burst = typeBurst(model, keys, gap);
        // The old way paid its full price on every key of the burst; the worst key is what a person felt.
        double reference = 0;
        for (const QString &key : keys)
            reference = std::max(reference, referenceKey(files, lowerPaths, key));
        std::printf("%-12s %5lld %9d %9.1f ms %9.1f ms %9.1f ms %6.1f ms\n",
                    qPrintable(QStringLiteral("\"") + target + QStringLiteral("\"")), qlonglong(keys.size()),
                    burst.rows, burst.longestKey, burst.filterCost, burst.shownAfter, reference);
        worstShown = std::max(worstShown, burst.shownAfter);
        worstKey = std::max(worstKey, burst.longestKey);
        worstReference = std::max(worstReference, reference);
        sumReference += reference;
        sumFilter += burst.filterCost;
        ++bursts;
    }
    std::printf("worst time from the last key to the result:  %8.1f ms   (target <= 150 ms)\n", worstShown);
    std::printf("worst time one key held the event loop:      %8.1f ms\n", worstKey);
    std::printf(
        "after the pause, mean per burst:             %8.1f ms   reference per key %.1f ms, ratio %.2fx\n",
        sumFilter / bursts, sumReference / bursts, sumFilter / std::max(sumReference, 1e-9));
    std::printf("reference, worst key (full scan, sort, index): %6.1f ms\n", worstReference);
    return worstShown <= 150 ? 0 : 1;
}
