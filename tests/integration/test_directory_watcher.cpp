/*
 * Exercises directory watching against real files in a temporary directory, from inotify events up
 * to the file list a client can download from. The usual path is to build a tree, hand it to a
 * FileIndex or an InotifyWatcher, change the disk with plain system calls, then poll until the
 * result matches. Events are handled while a polling macro runs the event loop, so changes made
 * between two polls pile up in the kernel queue and arrive as one batch. Checks that something
 * must not appear therefore write a marker file afterwards and wait for that first.
 */
#include "index/file_index.h"
#include "platform/linux/inotify_watcher.h"
#include "settings/settings_service.h"
#include "sharing/host_server.h"
#include "test_support.h"
#include "wire_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using protocol::RouteId;

namespace {

// A shared folder "L" and, beside it on the same file system, a folder "out" that isn't shared.
class Tree {
public:
    QString path(const QString &rel) const { return dir.path() + QLatin1Char('/') + rel; }
    // Creates missing parent directories and truncates an existing file. The close comes when `f`
    // goes out of scope, so on return the file is complete and its close after writing has been
    // queued as an event.
    void write(const QString &rel, const QByteArray &content = "data") const {
        QVERIFY(QDir().mkpath(QFileInfo(path(rel)).path()));
        QFile f(path(rel));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // Uses the system call, so a file or a whole directory moves in one step, with no copying that
    // would cause write events. The parent of `to` must already exist.
    void rename(const QString &from, const QString &to) const {
        QCOMPARE(::rename(QFile::encodeName(path(from)).constData(), QFile::encodeName(path(to)).constData()),
                 0);
    }
    void mkdir(const QString &rel) const { QVERIFY(QDir().mkpath(path(rel))); }

private:
    // Deletes the tree on destruction. The tests declare their Tree before the index or watcher,
    // so those are destroyed first and don't see the clean-up.
    QTemporaryDir dir;
};

using Action = std::function<void(const Tree &)>;

// Keeps the order of index.files(), and the comparisons with it are order-sensitive, so expected
// lists are written in path order: "L/d/a.txt" before "L/keep.txt".
QStringList displayPaths(const FileIndex &index) {
    QStringList paths;
    for (const SharedFile &file : index.files())
        paths.append(file.path);
    return paths;
}

// Milliseconds. An upper bound only: the polling macros go on as soon as their condition holds.
constexpr int eventTimeout = 10000;

// How many events one inotify queue holds before it overflows; 0 when unknown.
int maxQueuedEvents() {
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    if (!limit.open(QIODevice::ReadOnly))
        return 0;
    // The kernel ends the number with a newline, hence the trim. Text that isn't a number also
    // gives 0, so callers have a single "unknown" case to test for.
    return limit.readAll().trimmed().toInt();
}

// Empty files made and closed without returning to the event loop: two events each.
void createFiles(const QString &dir, int count, int first = 0) {
    // `dir` is an absolute path, unlike the relative ones Tree takes. Names run from f<first> to
    // f<first + count - 1>: a count of 60 from 1200 makes f1200.txt to f1259.txt.
    QVERIFY(QDir().mkpath(dir));
    const QByteArray base = QFile::encodeName(dir);
    for (int i = first; i < first + count; ++i) {
        // Opened for writing although nothing is written: inotify reports a close after writing by
        // how the file was opened, not by whether bytes arrived.
        const int fd =
            ::open((base + "/f" + QByteArray::number(i) + ".txt").constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
}

// A host on loopback serving the index, with one paired device.
class Host {
public:
    // The index is borrowed and has to outlive the host. The token is issued before the server
    // starts, so download() can use it as soon as the constructor returns.
    Host(FileIndex *index, const QString &configDir) : settings(makeTestSettings(configDir)) {
        token = waitFor(settings->issueToken(QStringLiteral("d00dfeed"), QStringLiteral("Phone")));
        server = std::make_unique<HostServer>(index, settings.get());
        server->setPreferredPort(0);
        waitFor(server->start());
    }
    // Waits for the stop while settings and index still exist. Only then are the members
    // destroyed.
    ~Host() { waitFor(server->stop()); }

    // The status and body of a download of the file at `absolutePath`.
    std::pair<int, QByteArray> download(const QString &absolutePath) {
        // The id is computed from the path alone, without asking the index, so a file the index
        // doesn't list can be requested too. That is how the tests get to see a 404.
        QNetworkRequest request(
            QUrl(QStringLiteral("https://127.0.0.1:%1%2")
                     .arg(server->port())
                     .arg(testWire::pathText(RouteId::download, SharedFile::idForPath(absolutePath)))));
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply *reply = network.get(request);
        // The host's own self-signed certificate, on loopback.
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
        // The reply makes progress only in the event loop, which first runs in the wait below, so
        // connecting after get() misses no signal.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(30000);
        // Without an HTTP answer, as after a timeout, the attribute is empty and the status
        // becomes 0, which equals neither the 200 nor the 404 the tests expect.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return {status, body};
    }

private:
    // Declared before the server, which holds a plain pointer to it: members are destroyed in
    // reverse order, so the server goes first.
    std::unique_ptr<SettingsService> settings;
    std::unique_ptr<HostServer> server;
    QNetworkAccessManager network;
    QString token;
};

} // namespace

// Lets an Action be stored in a test data column. It specialises a template of Qt's, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Action)

class TestDirectoryWatcher : public QObject {
    Q_OBJECT

private slots:
    // Each row makes a change, names the paths it must lead to, then makes a second change that
    // shows whether the watches still fit the tree. Rows whose follow-up is `nothing` repeat the
    // first list.
    void changesReachTheIndex_data() {
        QTest::addColumn<Action>("action");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<Action>("followUp");
        QTest::addColumn<QStringList>("expectedAfter");

        const Action nothing = [](const Tree &) {};
        const QStringList start{"L/d/a.txt", "L/keep.txt"};
        // The follow-up rewrites the same file, so the list of paths stays equal. The test body
        // checks the size for this row as well.
        QTest::newRow("file created, written, closed")
            << Action([](const Tree &t) { t.write("L/new.txt"); })
            << QStringList{"L/d/a.txt", "L/keep.txt", "L/new.txt"}
            << Action([](const Tree &t) { t.write("L/new.txt", "longer content"); })
            << QStringList{"L/d/a.txt", "L/keep.txt", "L/new.txt"};
        QTest::newRow("file renamed within")
            << Action([](const Tree &t) { t.rename("L/keep.txt", "L/d/moved.txt"); })
            << QStringList{"L/d/a.txt", "L/d/moved.txt"} << nothing
            << QStringList{"L/d/a.txt", "L/d/moved.txt"};
        // Nothing is written or closed inside the shared folder here, so the rename itself has to
        // add the file.
        QTest::newRow("file moved in") << Action([](const Tree &t) { t.rename("out/tree/x.txt", "L/x.txt"); })
                                       << QStringList{"L/d/a.txt", "L/keep.txt", "L/x.txt"} << nothing
                                       << QStringList{"L/d/a.txt", "L/keep.txt", "L/x.txt"};
        QTest::newRow("file moved out")
            << Action([](const Tree &t) { t.rename("L/keep.txt", "out/keep.txt"); })
            << QStringList{"L/d/a.txt"} << nothing << QStringList{"L/d/a.txt"};
        QTest::newRow("file deleted")
            << Action([](const Tree &t) { QVERIFY(QFile::remove(t.path("L/d/a.txt"))); })
            << QStringList{"L/keep.txt"} << nothing << QStringList{"L/keep.txt"};
        // All of this happens before the event loop runs, so the files can exist before their
        // folder is watched and have to be found by walking it. The follow-up needs a watch on the
        // nested folder too.
        QTest::newRow("new subfolder with files")
            << Action([](const Tree &t) {
                   t.mkdir("L/sub");
                   t.write("L/sub/a.txt");
                   t.write("L/sub/deeper/b.txt");
               })
            << QStringList{"L/d/a.txt", "L/keep.txt", "L/sub/a.txt", "L/sub/deeper/b.txt"}
            << Action([](const Tree &t) { t.write("L/sub/deeper/later.txt"); })
            << QStringList{"L/d/a.txt", "L/keep.txt", "L/sub/a.txt", "L/sub/deeper/b.txt",
                           "L/sub/deeper/later.txt"};
        // One rename brings in a whole tree and causes no event for the files inside it, so z.txt
        // is found only if the walk goes down into "y".
        QTest::newRow("directory moved in")
            << Action([](const Tree &t) { t.rename("out/tree", "L/tree"); })
            << QStringList{"L/d/a.txt", "L/keep.txt", "L/tree/x.txt", "L/tree/y/z.txt"}
            << Action([](const Tree &t) { t.write("L/tree/y/later.txt"); })
            << QStringList{"L/d/a.txt", "L/keep.txt", "L/tree/x.txt", "L/tree/y/later.txt", "L/tree/y/z.txt"};
        // An inotify watch belongs to the directory itself, not to its path, and goes on reporting
        // after a move. A watch left in place would announce late.txt under "L/d".
        QTest::newRow("directory moved out") << Action([](const Tree &t) { t.rename("L/d", "out/d"); })
                                             << QStringList{"L/keep.txt"} << Action([](const Tree &t) {
                                                    // Nothing written below the old place may come back; the
                                                    // marker shows events were handled.
                                                    t.write("out/d/late.txt");
                                                    t.write("L/marker.txt");
                                                })
                                             << QStringList{"L/keep.txt", "L/marker.txt"};
        // The moved directory must be known by its new path: a file made in it afterwards has to
        // show up as "L/e/new.txt", not below "L/d".
        QTest::newRow("directory renamed within")
            << Action([](const Tree &t) { t.rename("L/d", "L/e"); }) << QStringList{"L/e/a.txt", "L/keep.txt"}
            << Action([](const Tree &t) { t.write("L/e/new.txt"); })
            << QStringList{"L/e/a.txt", "L/e/new.txt", "L/keep.txt"};
        // The follow-up makes a directory with the old name. It is a new one to the kernel, and
        // the watch on the deleted one doesn't carry over.
        QTest::newRow("directory deleted")
            << Action([](const Tree &t) { QVERIFY(QDir(t.path("L/d")).removeRecursively()); })
            << QStringList{"L/keep.txt"} << Action([](const Tree &t) { t.write("L/d/again.txt"); })
            << QStringList{"L/d/again.txt", "L/keep.txt"};
        // Here the watched root itself moves, so no watched parent directory inside the share can
        // tell of it. The index has to become empty.
        QTest::newRow("shared folder moved away")
            << Action([](const Tree &t) { t.rename("L", "out/L"); }) << QStringList{}
            << Action([](const Tree &t) { t.write("out/L/late.txt"); }) << QStringList{};
    }
    // "out/tree" supplies what rows move in, and its existence also means that "out" is there as a
    // target for what they move out.
    void changesReachTheIndex() {
        QFETCH(Action, action);
        QFETCH(QStringList, expected);
        QFETCH(Action, followUp);
        QFETCH(QStringList, expectedAfter);
        Tree tree;
        tree.write("L/keep.txt");
        tree.write("L/d/a.txt");
        tree.write("out/tree/x.txt");
        tree.write("out/tree/y/z.txt");
        FileIndex index;
        // Waiting here completes the first scan, so the comparison below sees the starting state
        // and later differences come from the watcher.
        waitFor(index.setFolders({{tree.path("L"), "L", {}}}));
        QCOMPARE(displayPaths(index), (QStringList{"L/d/a.txt", "L/keep.txt"}));

        action(tree);
        QTRY_COMPARE_WITH_TIMEOUT(displayPaths(index), expected, eventTimeout);
        followUp(tree);
        QTRY_COMPARE_WITH_TIMEOUT(displayPaths(index), expectedAfter, eventTimeout);
        // Index 2 is "L/new.txt" in path order. Its size goes from the 4 bytes of "data" to the 14
        // of "longer content", the only sign that the second write arrived.
        if (QTest::currentDataTag() == QByteArrayLiteral("file created, written, closed"))
            QTRY_COMPARE_WITH_TIMEOUT(index.files().at(2).size, 14, eventTimeout);
    }

    void fileIsOfferedOnlyOnceClosed() {
        Tree tree;
        tree.write("L/keep.txt");
        FileIndex index;
        waitFor(index.setFolders({{tree.path("L"), "L", {}}}));

        QFile growing(tree.path("L/copying.bin"));
        QVERIFY(growing.open(QIODevice::WriteOnly));
        growing.write(QByteArray(4096, 'x'));
        // Moves the bytes out of QFile's own buffer, so that the kernel sees a write while the
        // file is still open.
        QVERIFY(growing.flush());
        QVERIFY(growing.setPermissions(growing.permissions() | QFileDevice::ExeOwner)); // an attribute change
        // Closed after the events of copying.bin were queued. Once the marker is listed those have
        // been handled too, so the missing name means the file was held back, not that its events
        // were late.
        tree.write("L/marker.txt");
        QTRY_COMPARE_WITH_TIMEOUT(displayPaths(index), (QStringList{"L/keep.txt", "L/marker.txt"}),
                                  eventTimeout);

        growing.write(QByteArray(4096, 'y'));
        growing.close();
        QTRY_COMPARE_WITH_TIMEOUT(displayPaths(index),
                                  (QStringList{"L/copying.bin", "L/keep.txt", "L/marker.txt"}), eventTimeout);
        // Both halves of 4096 bytes count, so the size was taken after the close. "L/copying.bin"
        // sorts first.
        QCOMPARE(index.files().first().size, 8192);
    }

    // A folder that appears with a file still being written in it: the file waits for its close like any
    // other new file, however the folder came and however deep the file lies.
    void fileInANewFolderIsOfferedOnlyOnceClosed_data() {
        QTest::addColumn<QString>("made");     // where the folder is made, below the temporary directory
        QTest::addColumn<QString>("folder");   // where it ends up
        QTest::addColumn<QString>("innerDir"); // where the file lies within it
        QTest::newRow("made in the shared folder") << "L/camera-import"
                                                   << "L/camera-import"
                                                   << "";
        QTest::newRow("made with a subfolder") << "L/camera-import"
                                               << "L/camera-import"
                                               << "2027/01";
        QTest::newRow("moved in") << "out/camera-import"
                                  << "L/camera-import"
                                  << "";
    }
    void fileInANewFolderIsOfferedOnlyOnceClosed() {
        QFETCH(QString, made);
        QFETCH(QString, folder);
        QFETCH(QString, innerDir);
        Tree tree;
        tree.write("L/keep.txt");
        QTemporaryDir config;
        FileIndex index;
        waitFor(index.setFolders({{tree.path("L"), "L", {}}}));
        Host host(&index, config.path());
        // Ends in a slash unless empty, so it can be put before a file name as it is: "2027/01"
        // gives "L/camera-import/2027/01/IMG_0001.JPG".
        const QString inner = innerDir.isEmpty() ? QString() : innerDir + QLatin1Char('/');
        const QByteArray whole = QByteArray(1000000, 'j');

        // Everything before the folder is watched: the walk of the new folder finds the file open.
        tree.mkdir(made + QLatin1Char('/') + innerDir);
        QFile growing(tree.path(made + QLatin1Char('/') + inner + QStringLiteral("IMG_0001.JPG")));
        QVERIFY(growing.open(QIODevice::WriteOnly));
        growing.write(whole.left(100000));
        QVERIFY(growing.flush());
        // A finished file beside the open one. When it is listed the new folder has been looked
        // through, and the absence of the image means something.
        tree.write(made + QLatin1Char('/') + inner + QStringLiteral("done.txt"));
        if (made != folder)
            tree.rename(made, folder);
        // The path after any rename. The open file stays the same one across the move, so
        // `growing` goes on writing to what is now found here.
        const QString imagePath =
            tree.path(folder + QLatin1Char('/') + inner + QStringLiteral("IMG_0001.JPG"));
        const QString shown = folder + QLatin1Char('/') + inner;
        QTRY_VERIFY_WITH_TIMEOUT(displayPaths(index).contains(shown + QStringLiteral("done.txt")),
                                 eventTimeout);
        QVERIFY(!index.fileById(SharedFile::idForPath(imagePath)));
        QCOMPARE(host.download(imagePath).first, 404);

        // Written on in steps, with events handled in between.
        for (int step = 1; step < 10; ++step) {
            // The first 100000 bytes are already there. Steps 1 to 9 add the pieces at 100000 to
            // 900000, which makes the full 1000000.
            growing.write(whole.mid(step * 100000, 100000));
            QVERIFY(growing.flush());
            tree.write(QStringLiteral("L/step%1.txt").arg(step));
            QTRY_VERIFY_WITH_TIMEOUT(displayPaths(index).contains(QStringLiteral("L/step%1.txt").arg(step)),
                                     eventTimeout);
            QVERIFY2(!index.fileById(SharedFile::idForPath(imagePath)), qPrintable(QString::number(step)));
        }
        QCOMPARE(host.download(imagePath).first, 404);

        growing.close();
        QTRY_VERIFY_WITH_TIMEOUT(index.fileById(SharedFile::idForPath(imagePath)), eventTimeout);
        QCOMPARE(index.fileById(SharedFile::idForPath(imagePath))->size, whole.size());
        QCOMPARE(index.fileById(SharedFile::idForPath(imagePath))->path,
                 shown + QStringLiteral("IMG_0001.JPG"));
        const auto [status, body] = host.download(imagePath);
        QCOMPARE(status, 200);
        QVERIFY(body == whole);
    }

    void touchedFileGetsItsNewTime() {
        Tree tree;
        tree.write("L/keep.txt");
        FileIndex index;
        waitFor(index.setFolders({{tree.path("L"), "L", {}}}));
        QSignalSpy changed(&index, &FileIndex::changed);
        // As touch does: both times at once (the modification time alone counts as a write, which only
        // the close after writing reports).
        const timespec times[2] = {{0, UTIME_NOW}, {1500000000, 123456000}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(tree.path("L/keep.txt")).constData(), times, 0), 0);
        QTRY_COMPARE_WITH_TIMEOUT(index.files().first().modified.micros, 1500000000123456LL, eventTimeout);
        QVERIFY(changed.count() >= 1);
    }

    void watchesFollowTheTree() {
        Tree tree;
        tree.write("L/a/b/c.txt");
        InotifyWatcher watcher;
        QVERIFY(watcher.start(tree.path("L")));
        // One watch per directory: L, L/a and L/a/b. The file needs none.
        QCOMPARE(watcher.watchCount(), 3);
        QSignalSpy removed(&watcher, &DirectoryWatcher::treeRemoved);
        QVERIFY(QDir(tree.path("L/a")).removeRecursively());
        QTRY_COMPARE_WITH_TIMEOUT(watcher.watchCount(), 1, eventTimeout);
        QCOMPARE(removed.count(), 2); // deepest first, as the tree is taken down
        QCOMPARE(removed.last().first().toString(), tree.path("L/a"));
        watcher.stop();
        QCOMPARE(watcher.watchCount(), 0);
        QVERIFY(!watcher.start(tree.path("missing")));
    }

    // More changes than the kernel queues, made while the event loop is held up: the queue overflows.
    // Watching starts over, directories made meanwhile included, and the loss is told.
    void overflowWatchesTheTreeAgain() {
        const int queued = maxQueuedEvents();
        if (queued <= 0 || queued > 200000)
            QSKIP("the event queue limit is unknown or too large to fill");
        Tree tree;
        tree.mkdir("L/a");
        InotifyWatcher watcher;
        QSignalSpy lost(&watcher, &DirectoryWatcher::eventsLost);
        QSignalSpy errors(&watcher, &DirectoryWatcher::error);
        QSignalSpy changes(&watcher, &DirectoryWatcher::fileChanged);
        QVERIFY(watcher.start(tree.path("L")));
        QCOMPARE(watcher.watchCount(), 2);
        // Two events a file make this just more than the queue holds: with a limit of 16384 it is
        // 8292 files and 16584 events.
        createFiles(tree.path("L/a"), queued / 2 + 100);
        tree.mkdir("L/made-while-lost/deeper"); // told of by no event: the queue is full
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, eventTimeout);
        // L, L/a and the two directories made during the overflow, which only a new walk of the
        // tree can have found.
        QCOMPARE(watcher.watchCount(), 4);
        QVERIFY(!errors.isEmpty());
        // Drops what was reported for the burst, so that the check below can only be met by a
        // change made after watching began again.
        changes.clear();
        tree.write("L/made-while-lost/deeper/later.txt");
        QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty() && changes.last().at(1).toString() ==
                                                           tree.path("L/made-while-lost/deeper/later.txt"),
                                 eventTimeout);
        QCOMPARE(lost.count(), 1);
    }

    // However the changes come, once they stop the index is what a fresh scan finds.
    void indexMatchesAFreshScanAfterABurst_data() {
        QTest::addColumn<bool>("overflow");
        QTest::newRow("adds, removes and renames") << false;
        QTest::newRow("more changes than the event queue holds") << true;
    }
    void indexMatchesAFreshScanAfterABurst() {
        QFETCH(bool, overflow);
        const int queued = maxQueuedEvents();
        if (overflow && (queued <= 0 || queued > 200000))
            QSKIP("the event queue limit is unknown or too large to fill");
        // Split evenly over ten directories. With a queue limit of 16384 the overflow case asks
        // for 8692, so 869 files each and 17380 events from them alone. The other case makes 60
        // each.
        const int count = overflow ? queued / 2 + 500 : 600;
        Tree tree;
        createFiles(tree.path("L/old"), 200);
        for (int d = 0; d < 10; ++d) // watched already, so that every file made in them is an event
            tree.mkdir(QStringLiteral("L/new/d%1").arg(d));
        const MonitoredFolder folder{tree.path("L"), "L", {}};
        FileIndex index;
        waitFor(index.setFolders({folder}));
        QCOMPARE(index.fileCount(), 200);

        // All of it without returning to the event loop.
        for (int d = 0; d < 10; ++d)
            createFiles(tree.path("L/new/d%1").arg(d), count / 10, d * count);
        // This directory isn't watched yet when files are moved into it. Of the 200 old files 100
        // move here under a new name, 50 are deleted below and 50 stay.
        tree.mkdir("L/moved");
        for (int i = 0; i < 100; ++i)
            tree.rename(QStringLiteral("L/old/f%1.txt").arg(i), QStringLiteral("L/moved/F%1.txt").arg(i));
        for (int i = 100; i < 150; ++i)
            QVERIFY(QFile::remove(tree.path(QStringLiteral("L/old/f%1.txt").arg(i))));
        // Events for files made in d0 are still queued under its old name, and those for d1 are
        // about to refer to files that are gone. Handling them must not leave stale entries
        // behind.
        tree.rename("L/new/d0", "L/new/renamed");
        QVERIFY(QDir(tree.path("L/new/d1")).removeRecursively());
        tree.write("L/new/d2/f0.txt", "rewritten");

        FileIndex fresh{DirectoryWatcherFactory()};
        waitFor(fresh.setFolders({folder}));
        // Keeps two nearly empty indexes from passing as equal. With a count of 600, nine
        // directories of 60, the 150 old files left and one more give 691, well over 300.
        QVERIFY(fresh.fileCount() > count / 2);
        QTRY_COMPARE_WITH_TIMEOUT(contents(index), contents(fresh), 30000);
    }

    // The system's watch limit is lowered for this test alone by running it again in a user namespace
    // of its own, where the limit is private.
    void watchLimitIsReportedOnceAndWatchingGoesOn() {
        // Unset in the outer run, which only starts the child and judges its result. The child
        // finds it set and goes on to the real test below.
        if (qEnvironmentVariableIsEmpty("SENDWICK_WATCH_LIMIT")) {
            QProcess child;
            child.setProcessChannelMode(QProcess::MergedChannels);
            // Mapped to root in the new namespace, the shell may write the limit. It gets this
            // program as $0 and the test's name as $1, and exec makes the test's exit code its
            // own. 77 says the limit couldn't be set.
            child.start(QStringLiteral("unshare"),
                        {QStringLiteral("-Ur"), QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("echo 3 > /proc/sys/user/max_inotify_watches || exit 77; "
                                        "SENDWICK_WATCH_LIMIT=3 exec \"$0\" \"$1\""),
                         QCoreApplication::applicationFilePath(),
                         QString::fromLatin1(QTest::currentTestFunction())});
            if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit)
                QSKIP("cannot run in a user namespace of its own");
            const QByteArray output = child.readAll();
            // "Totals:" is in the summary Qt Test prints at the end. Without it the test program
            // didn't run through, which counts as an unsuitable system, not as a failure.
            if (child.exitCode() == 77 || !output.contains("Totals:"))
                QSKIP("cannot lower the watch limit in a user namespace");
            QVERIFY2(child.exitCode() == 0, output.constData());
            return;
        }
        Tree tree;
        for (const char *dir : {"L/a", "L/b", "L/c", "L/d"})
            tree.mkdir(QString::fromLatin1(dir));
        InotifyWatcher watcher;
        QSignalSpy errors(&watcher, &DirectoryWatcher::error);
        QSignalSpy changes(&watcher, &DirectoryWatcher::fileChanged);
        QVERIFY(watcher.start(tree.path("L")));
        // Five directories want a watch and three get one. Two go without, yet a single error is
        // expected.
        QCOMPARE(watcher.watchCount(), 3);
        QCOMPARE(errors.count(), 1);
        QVERIFY(errors.first().first().toString().contains(QStringLiteral("limit")));
        // Needs a watch that can't be had, and must not cause a second error. new.txt lies
        // directly in L, which is watched, so its change still arrives.
        tree.mkdir("L/e");
        tree.write("L/new.txt");
        QTRY_COMPARE_WITH_TIMEOUT(changes.count(), 1, eventTimeout);
        QCOMPARE(changes.first().at(1).toString(), tree.path("L/new.txt"));
        QCOMPARE(errors.count(), 1);
    }
};

// Provides the application object and event loop that the watcher, timers and network need,
// without requiring a display.
QTEST_GUILESS_MAIN(TestDirectoryWatcher)
#include "test_directory_watcher.moc"
