/*
 * Runs a FileIndex against real temporary directories, while its directory watchers are fakes
 * whose signals the tests emit by hand, so what lies on disk and what the index has been told can
 * differ on purpose. A typical test builds a Tree, lets waitFor see a scan through, changes the
 * disk, emits an event, waits in applied() and compares the listing with an expected one or with a
 * fresh scan. A QSignalSpy on changed counts the notifications each step costs. The fakes are
 * reached through the shared watchers list, which the factory fills in the order the index asks
 * for them and init() empties.
 */
#include "index/file_index.h"
#include "platform/file_system.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using Change = DirectoryWatcher::Change;

namespace {

// A watcher driven by the test instead of the file system.
class FakeWatcher : public DirectoryWatcher {
public:
    // The path the index asked to have watched; it stays empty until start() is called.
    QString root;
    // Set by stop() and not reset, so a test can tell a watch that was ended from one still
    // running.
    bool stopped = false;
    // Reports success for any path, so a watch that fails to start is not played through with this
    // fake.
    bool start(const QString &path) override {
        root = path;
        return true;
    }
    void stop() override { stopped = true; }
};

// A temporary tree of folders and files.
class Tree {
public:
    QString root() const { return dir.path(); }
    QString path(const QString &rel) const { return dir.path() + QLatin1Char('/') + rel; }

    // mkpath also succeeds when the directory is already there, so a test may call this repeatedly
    // for one path, as burstOfEventsIsOneBatch does. A failed QVERIFY marks the test as failed but
    // returns only from this helper.
    void mkdir(const QString &rel) const { QVERIFY(QDir().mkpath(path(rel))); }
    // Creates missing parent directories, and WriteOnly truncates, so writing an existing file
    // replaces its content and size. The file is closed when the helper returns, so the data is on
    // disk before an event is emitted for it.
    void write(const QString &rel, const QByteArray &content = "data") const {
        QVERIFY(QDir().mkpath(QFileInfo(path(rel)).path()));
        QFile f(path(rel));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // Sets the last modification time of an existing file, given as seconds since 1970 plus
    // nanoseconds, and leaves its access time alone.
    void setModified(const QString &rel, qint64 seconds, long nanos = 0) const {
#ifdef _WIN32
        // In the file system's own unit, 100 ns since 1601.
        const HANDLE file =
            CreateFileW(reinterpret_cast<const wchar_t *>(path(rel).utf16()), FILE_WRITE_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        QVERIFY(file != INVALID_HANDLE_VALUE);
        // The added constant moves the start of counting from 1970 back to 1601. Nanoseconds are
        // cut to whole ticks: 345678901 becomes 3456789, which still holds all the microseconds
        // that recordsWhatTheDiskSays compares.
        const quint64 ticks = (quint64(seconds) + 11644473600ULL) * 10000000ULL + quint64(nanos) / 100;
        // FILETIME takes the low half first, then the high half; the first cast keeps just the
        // lower 32 bits.
        const FILETIME time{DWORD(ticks), DWORD(ticks >> 32)};
        const bool set = SetFileTime(file, nullptr, nullptr, &time);
        // Closed before the result is checked, because a failing QVERIFY returns from the function
        // and would leave the handle open.
        CloseHandle(file);
        QVERIFY(set);
#else
        // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
        // modification time.
        const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), nanos}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path(rel)).constData(), times, 0), 0);
#endif
    }

private:
    QTemporaryDir dir;
};

// Labels the folder with the last component of its path, so files below /tmp/x/Photos are listed
// as Photos/... The path must not end in a slash, or the label would be empty.
MonitoredFolder folderAt(const QString &path, const QStringList &excluded = {}) {
    return {path, QFileInfo(path).fileName(), excluded};
}

// Keeps the order of index.files(), so comparing the result checks the sorting along with the
// content.
QStringList displayPaths(const FileIndex &index) {
    QStringList paths;
    for (const SharedFile &file : index.files())
        paths.append(file.path);
    return paths;
}

// What a fresh scan of `folders` finds.
QStringList freshScan(const QList<MonitoredFolder> &folders) {
    // With a default-constructed factory there is no fake watcher, so this second index adds
    // nothing to the watchers list that the calling test inspects.
    FileIndex fresh{DirectoryWatcherFactory()};
    waitFor(fresh.setFolders(folders));
    return contents(fresh);
}

// Waits until watch events given to the index are applied.
bool applied(const FileIndex &index) {
    // qWaitFor keeps the event loop running while it polls, which the index needs to get its
    // collected events applied. After ten seconds it gives up and returns false, hence the QVERIFY
    // around the calls. It returns at once if nothing is pending, so it also serves to show that
    // an event was ignored.
    return QTest::qWaitFor([&] { return !index.hasPendingChanges(); }, 10000);
}

} // namespace

// Each private slot is a test, and one with a _data twin runs once for each row of that table. The
// watchers are held as QPointer because the index owns them: an entry turns null when its watcher
// is destroyed instead of dangling.
class TestFileIndex : public QObject {
    Q_OBJECT

    QList<QPointer<FakeWatcher>> watchers;

    // The returned factory captures this, so it must not outlive the test object. Each call makes
    // one fake, which is how watchers.size() can stand for the number of watches the index has
    // asked for.
    DirectoryWatcherFactory fakeWatchers() {
        return [this]() -> std::unique_ptr<DirectoryWatcher> {
            auto watcher = std::make_unique<FakeWatcher>();
            // Noted before the return, which hands ownership to the index and leaves no pointer
            // behind here.
            watchers.append(watcher.get());
            return watcher;
        };
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so
    // watchers.first() and watchers.size() speak of the current index alone.
    void init() { watchers.clear(); }

    void recordsWhatTheDiskSays() {
        Tree tree;
        tree.write(QStringLiteral("Photos/2024/beach.jpg"), "12345");
        // The nanoseconds are chosen to tell cutting from rounding: 345678901 ns is 345678.901
        // microseconds, and the index must record ...345678, not ...345679.
        tree.setModified(QStringLiteral("Photos/2024/beach.jpg"), 1714555812, 345678901);
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("Photos")))}));

        QCOMPARE(index.fileCount(), 1);
        const SharedFile file = index.files().first();
        const QString absolute = tree.path(QStringLiteral("Photos/2024/beach.jpg"));
        QCOMPARE(file.absolutePath, absolute);
        // The id follows from the absolute path alone, which lets tests name a file to
        // removeFile() or fileById() without first looking it up.
        QCOMPARE(file.id, SharedFile::idForPath(absolute));
        // The display path starts with the folder's label rather than with the directory's place
        // on disk.
        QCOMPARE(file.path, QStringLiteral("Photos/2024/beach.jpg"));
        QCOMPARE(file.name, QStringLiteral("beach.jpg"));
        QCOMPARE(file.size, 5);
        QCOMPARE(file.modified.micros, 1714555812345678LL);
        QCOMPARE(index.fileById(file.id), file);
        // An id that belongs to no file yields an empty result, not a default-made file.
        QVERIFY(!index.fileById(QStringLiteral("0000000000000000")));
    }

    void setFoldersDedupes_data() {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("expectedFolders");
        QTest::addColumn<QStringList>("expectedFiles");
        QTest::newRow("equal paths: the first is kept")
            << QStringList{"Photos", "Photos"} << QStringList{"Photos"} << QStringList{"Photos/a.jpg"};
        QTest::newRow("paths differing in case are two folders")
            << QStringList{"Photos", "photos"} << QStringList{"Photos", "photos"}
            << QStringList{"Photos/a.jpg", "photos/b.jpg"};
    }
    // Gives the folder list in one call and checks that repeated paths collapse to one entry, one
    // set of files and one watcher.
    void setFoldersDedupes() {
        QFETCH(QStringList, folders);
        QFETCH(QStringList, expectedFolders);
        QFETCH(QStringList, expectedFiles);
        Tree tree;
        // The two directories hold different files, so the expected listing shows which of them
        // were scanned.
        tree.write(QStringLiteral("Photos/a.jpg"));
        tree.write(QStringLiteral("photos/b.jpg"));
        QList<MonitoredFolder> given;
        // Each folder gets its position in the list as its exclusion, \"0\" then \"1\", which
        // marks equal paths apart. Neither names anything in the tree, so the marks don't alter
        // what is scanned.
        for (const QString &name : folders)
            given.append(folderAt(tree.path(name), {QString::number(given.size())}));
        FileIndex index(fakeWatchers());
        QSignalSpy changed(&index, &FileIndex::changed);
        waitFor(index.setFolders(given));

        QStringList labels;
        for (const MonitoredFolder &folder : index.folders())
            labels.append(folder.label);
        QCOMPARE(labels, expectedFolders);
        QCOMPARE(index.folders().first().excludedSubdirs, QStringList{"0"}); // the first, not a later copy
        QCOMPARE(displayPaths(index), expectedFiles);
        // Asking for a watcher per given path instead of per kept folder would make two here for
        // the row with equal paths.
        QCOMPARE(watchers.size(), expectedFolders.size());
        // The whole list counts as one change, however many folders it holds.
        QCOMPARE(changed.count(), 1);
    }

    // Folders of one name get labels of their own, whether added one by one or loaded with the label
    // that a stored list gave them; each keeps its files apart, and removing one leaves the others.
    void foldersOfOneNameAreKeptApart_data() {
        QTest::addColumn<bool>("added");
        QTest::addColumn<QStringList>("labels"); // as given, for the folders a/Photos, b/Photos (2), c/Photos
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("added one by one") << true << QStringList{"Photos", "Photos (2)", "Photos"}
                                          << QStringList{"Photos", "Photos (2)", "Photos (3)"};
        // The second folder can take \"Photos (2)\", the first free number, so the third has to go
        // on to \"Photos (3)\".
        QTest::newRow("loaded with equal labels") << false << QStringList{"Photos", "Photos", "Photos"}
                                                  << QStringList{"Photos", "Photos (2)", "Photos (3)"};
        QTest::newRow("loaded without labels")
            << false << QStringList{"", "", ""} << QStringList{"Photos", "Photos (2)", "Photos (3)"};
        // These labels are already distinct, so they are kept as given; \"Photos 3\" is not
        // renumbered to fit the pattern with brackets.
        QTest::newRow("loaded with labels of their own") << false << QStringList{"Photos", "Trip", "Photos 3"}
                                                         << QStringList{"Photos", "Trip", "Photos 3"};
    }
    // Builds the three folders by either route, then removes, rescans and adds folders to check
    // that labels stay unique and that files follow the label of their own folder.
    void foldersOfOneNameAreKeptApart() {
        QFETCH(bool, added);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, expected);
        Tree tree;
        tree.write(QStringLiteral("a/Photos/one.jpg"));
        // This directory's own name looks like a numbered label. Where the directory names decide,
        // c/Photos finds both \"Photos\" and \"Photos (2)\" taken and has to become \"Photos
        // (3)\".
        tree.write(QStringLiteral("b/Photos (2)/two.jpg"));
        tree.write(QStringLiteral("c/Photos/three.jpg"));
        tree.write(QStringLiteral("c/Photos/four.jpg"));
        const QStringList paths{tree.path("a/Photos"), tree.path("b/Photos (2)"), tree.path("c/Photos")};
        FileIndex index(fakeWatchers());
        if (added) {
            for (int i = 0; i < 3; ++i)
                waitFor(index.addFolder({paths[i], labels[i], {}}));
        } else {
            waitFor(index.setFolders(
                {{paths[0], labels[0], {}}, {paths[1], labels[1], {}}, {paths[2], labels[2], {}}}));
        }
        QStringList given;
        for (const MonitoredFolder &folder : index.folders())
            given.append(folder.label);
        QCOMPARE(given, expected);
        // The count is taken per label, so files mixed up between folders of like names would show
        // here as wrong sums: one, one and two.
        QCOMPARE(index.filesOf(expected[0], 10).count, 1);
        QCOMPARE(index.filesOf(expected[1], 10).count, 1);
        QCOMPARE(index.filesOf(expected[2], 10).count, 2);
        // Found by its place on disk but listed under the label: c/Photos/four.jpg becomes Photos
        // (3)/four.jpg in the first row.
        QCOMPARE(index.fileById(SharedFile::idForPath(tree.path("c/Photos/four.jpg")))->path,
                 expected[2] + QStringLiteral("/four.jpg"));

        waitFor(index.removeFolder(paths[0]));
        // Sorted here because the order depends on the row: with the labels Trip and Photos 3, the
        // files of the third folder come before Trip/two.jpg.
        QStringList left{expected[1] + "/two.jpg", expected[2] + "/four.jpg", expected[2] + "/three.jpg"};
        left.sort(Qt::CaseInsensitive);
        QCOMPARE(displayPaths(index), left);
        // The exclusion matches nothing, so the folder must come back with the same two files. It
        // is addressed by path, and the remaining neighbour keeps its one file, which makes three.
        waitFor(index.setExclusions(paths[2], {QStringLiteral("nothing")}));
        QCOMPARE(index.fileCount(), 3);
        // The label of the folder removed is free again; one still in use never is.
        tree.write(QStringLiteral("d/Photos/five.jpg"));
        // The first folder held \"Photos\" in all rows and was removed above, so the new one gets
        // the label without a number.
        waitFor(index.addFolder({tree.path("d/Photos"), QStringLiteral("Photos"), {}}));
        QCOMPARE(index.folders().last().label, QStringLiteral("Photos"));
        tree.write(QStringLiteral("e/x/six.jpg"));
        waitFor(index.addFolder({tree.path("e/x"), expected[2], {}}));
        // The number is put after the whole label asked for, even if that ends in one already:
        // \"Photos (3)\" becomes \"Photos (3) (2)\".
        QCOMPARE(index.folders().last().label, expected[2] + QStringLiteral(" (2)"));
        QCOMPARE(index.fileCount(), 5);
    }

    void nestedFolderYieldsOneEntryPerFile_data() {
        QTest::addColumn<bool>("innerLast");
        QTest::addColumn<QString>("expected");
        QTest::newRow("inner scanned last") << true << QStringLiteral("B/x.txt");
        QTest::newRow("outer scanned last") << false << QStringLiteral("A/B/x.txt");
    }
    // Shares a folder and its own subfolder, so x.txt is found twice. The index keeps one entry
    // for the absolute path, and the folder scanned later decides the display path.
    void nestedFolderYieldsOneEntryPerFile() {
        QFETCH(bool, innerLast);
        QFETCH(QString, expected);
        Tree tree;
        tree.write(QStringLiteral("A/B/x.txt"));
        const MonitoredFolder outer = folderAt(tree.path(QStringLiteral("A")));
        const MonitoredFolder inner = folderAt(tree.path(QStringLiteral("A/B")));
        FileIndex index(fakeWatchers());
        // Folders are scanned in the order given, so swapping the list is what swaps the winner.
        waitFor(index.setFolders(innerLast ? QList{outer, inner} : QList{inner, outer}));
        QCOMPARE(displayPaths(index), QStringList{expected});
    }

    // A file that two nested shared folders hold stays shared while either of them is.
    void removingOneOfTwoNestedFoldersKeepsTheOthersFiles_data() {
        QTest::addColumn<bool>("innerLast");
        QTest::addColumn<bool>("removeInner");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("inner scanned last, inner removed")
            << true << true << QStringList{"A/B/x.txt", "A/y.txt"};
        // The surviving entry already belongs to the inner folder here, so removing the outer one
        // takes away y.txt and leaves x.txt as it was.
        QTest::newRow("inner scanned last, outer removed") << true << false << QStringList{"B/x.txt"};
        QTest::newRow("outer scanned last, inner removed")
            << false << true << QStringList{"A/B/x.txt", "A/y.txt"};
        QTest::newRow("outer scanned last, outer removed") << false << false << QStringList{"B/x.txt"};
    }
    // The hard rows are those where the removed folder held the entry for x.txt. With the inner
    // folder scanned last the file is listed as B/x.txt; once that folder goes, it must reappear
    // as A/B/x.txt instead of vanishing with it.
    void removingOneOfTwoNestedFoldersKeepsTheOthersFiles() {
        QFETCH(bool, innerLast);
        QFETCH(bool, removeInner);
        QFETCH(QStringList, expected);
        Tree tree;
        tree.write(QStringLiteral("A/B/x.txt"));
        tree.write(QStringLiteral("A/y.txt"));
        const MonitoredFolder outer = folderAt(tree.path(QStringLiteral("A")));
        const MonitoredFolder inner = folderAt(tree.path(QStringLiteral("A/B")));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders(innerLast ? QList{outer, inner} : QList{inner, outer}));
        QSignalSpy changed(&index, &FileIndex::changed);
        waitFor(index.removeFolder(removeInner ? inner.path : outer.path));
        QCOMPARE(displayPaths(index), expected);
        // Handing the file over to the other folder must not be announced separately from the
        // removal.
        QCOMPARE(changed.count(), 1);
    }

    void leavesOutByNameAndPlace_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("indexed");
        QTest::newRow("Thumbs.db") << "Thumbs.db" << false;
        // Names left out are compared with their case: Thumbs.db is skipped, thumbs.db is an
        // ordinary file.
        QTest::newRow("thumbs.db") << "thumbs.db" << true;
        QTest::newRow("desktop.ini") << "desktop.ini" << false;
        QTest::newRow("Desktop.ini") << "Desktop.ini" << true;
        QTest::newRow(".DS_Store") << "sub/.DS_Store" << false;
        QTest::newRow(".env") << ".env" << false;
        // The leading dot counts only in the file's own name. A hidden directory is still entered,
        // so .git/config is listed while .env is not.
        QTest::newRow("file in a hidden directory") << ".git/config" << true;
        QTest::newRow("excluded directory") << "Raw/a.jpg" << false;
        QTest::newRow("below an excluded directory") << "Raw/2023/a.jpg" << false;
        // Exclusions match whole path components: \"Raw\" covers Raw/a.jpg and Raw/2023/a.jpg, but
        // not RawFiles/a.jpg.
        QTest::newRow("name sharing an excluded prefix") << "RawFiles/a.jpg" << true;
        QTest::newRow("excluded nested entry") << "Edits/2023/a.jpg" << false;
        QTest::newRow("sibling of excluded nested entry") << "Edits/2024/a.jpg" << true;
        QTest::newRow("excluded file itself") << "notes.txt" << false;
    }
    // Checks each name twice, first through a scan and then through a watch event, since both ways
    // into the index must come to the same verdict.
    void leavesOutByNameAndPlace() {
        QFETCH(QString, file);
        QFETCH(bool, indexed);
        Tree tree;
        tree.write(QStringLiteral("L/") + file);
        // An ordinary file beside the tested one shows that the folder was really scanned when the
        // tested file is absent.
        tree.write(QStringLiteral("L/keep.txt"));
        const MonitoredFolder folder =
            folderAt(tree.path(QStringLiteral("L")), {"Raw", "Edits/2023", "notes.txt"});
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folder}));
        QCOMPARE(displayPaths(index).contains(QStringLiteral("L/") + file), indexed);
        QVERIFY(displayPaths(index).contains(QStringLiteral("L/keep.txt")));

        // A watch event for the same file is judged the same way, and notifies either way.
        waitFor(index.setFolders({}));
        // Drops the fake of the first round, so last() below is the watcher made for the folder's
        // second sharing.
        watchers.clear();
        waitFor(index.setFolders({folder}));
        // Takes the file out of the index but not off the disk, so that only the event can bring
        // it back. For a file that was left out it changes nothing. The spy is made afterwards and
        // doesn't count this step.
        index.removeFile(SharedFile::idForPath(tree.path(QStringLiteral("L/") + file)));
        QSignalSpy changed(&index, &FileIndex::changed);
        emit watchers.last()->fileChanged(Change::add, tree.path(QStringLiteral("L/") + file));
        QVERIFY(applied(index));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(displayPaths(index).contains(QStringLiteral("L/") + file), indexed);
    }

    // Ages are given in seconds before now, and the limit in days. Time goes on between setting
    // the file's date and scanning it, so the row inside the limit keeps two seconds in hand,
    // while a file past the limit can only get older.
    void ageCutoff_data() {
        QTest::addColumn<int>("maxAgeDays");
        QTest::addColumn<qint64>("ageSeconds");
        QTest::addColumn<bool>("indexed");
        const qint64 week = 7 * 24 * 3600;
        QTest::newRow("a second past the limit") << 7 << week + 1 << false;
        QTest::newRow("just inside the limit") << 7 << week - 2 << true;
        QTest::newRow("no limit") << 0 << 30 * week << true;
        QTest::newRow("negative limit means none") << -3 << 30 * week << true;
    }
    void ageCutoff() {
        QFETCH(int, maxAgeDays);
        QFETCH(qint64, ageSeconds);
        QFETCH(bool, indexed);
        Tree tree;
        tree.write(QStringLiteral("L/f.txt"));
        tree.setModified(QStringLiteral("L/f.txt"), QDateTime::currentSecsSinceEpoch() - ageSeconds);
        FileIndex index(fakeWatchers());
        // Set before setFolders(), whose scan applies it; a limit of zero or less lets files of
        // any age in.
        index.maxAgeDays = maxAgeDays;
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        QCOMPARE(index.fileCount(), indexed ? 1 : 0);
    }

    void filesSortedWithoutRegardToCase_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("expected");
        // Lower-cased: "_" sorts before letters, and "." before "/".
        QTest::newRow("ascii") << QStringList{"b.txt", "a/c.txt", "A.txt", "_x.txt", "B/d.txt"}
                               << QStringList{"_x.txt", "A.txt", "a/c.txt", "b.txt", "B/d.txt"};
        // Past ASCII: lower-cased letters, then UTF-16 code units, so a character outside the basic
        // plane (stored as surrogates, 0xD83D...) sorts before U+FF5E although its code point is higher.
        QTest::newRow("beyond ascii") << QStringList{"z.txt",
                                                     QStringLiteral("\u00C4b.txt"),
                                                     QStringLiteral("\u00E4a.txt"),
                                                     QStringLiteral("\uFF5E.txt"),
                                                     QStringLiteral("\U0001F600.txt"),
                                                     QStringLiteral("\u00C4c.txt")}
                                      << QStringList{"z.txt",
                                                     QStringLiteral("\u00E4a.txt"),
                                                     QStringLiteral("\u00C4b.txt"),
                                                     QStringLiteral("\u00C4c.txt"),
                                                     QStringLiteral("\U0001F600.txt"),
                                                     QStringLiteral("\uFF5E.txt")};
    }
    // Compares the whole listing, so the order is checked across subfolders as well as within
    // them: a/c.txt stands between A.txt and b.txt.
    void filesSortedWithoutRegardToCase() {
        QFETCH(QStringList, names);
        QFETCH(QStringList, expected);
        Tree tree;
        for (const QString &name : names)
            tree.write(QStringLiteral("L/") + name);
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        QStringList paths = displayPaths(index);
        // The common prefix has no bearing on the order, so it can be cut off to keep the expected
        // lists short.
        for (QString &path : paths)
            path.remove(0, 2); // "L/"
        QCOMPARE(paths, expected);
    }

    // The notifications column tells how often changed is emitted, which need not match whether
    // the list differs. A file that exists but is left out by a rule still notifies; a path that
    // is no regular file, or was not known, does not.
    void watchEvents_data() {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("notifications");
        QTest::addColumn<QStringList>("expected");
        const QStringList before{"L/old.txt", "L/sub/kept.txt"};
        // The only row that makes the list longer, although several new files are on disk by then.
        QTest::newRow("add of a new file")
            << Change::add << "new.txt" << 1 << QStringList{"L/new.txt", "L/old.txt", "L/sub/kept.txt"};
        QTest::newRow("modify of a known file") << Change::modify << "old.txt" << 1 << before;
        QTest::newRow("add of a hidden file") << Change::add << ".hidden" << 1 << before;
        QTest::newRow("add in an excluded folder") << Change::add << "skip/x.txt" << 1 << before;
        QTest::newRow("add of a vanished file") << Change::add << "gone.txt" << 0 << before;
        QTest::newRow("add of a directory") << Change::add << "sub" << 0 << before;
        QTest::newRow("add of a link") << Change::add << "link.txt" << 0 << before;
        QTest::newRow("remove of a known file")
            << Change::remove << "old.txt" << 1 << QStringList{"L/sub/kept.txt"};
        // old.txt is deleted from disk in this row too, yet it stays listed, because the event
        // names another path.
        QTest::newRow("remove of an unknown file") << Change::remove << "never.txt" << 0 << before;
    }
    // Sets up the same disk state for nearly all rows, then sends a single event and checks that
    // the index acts on the path named and on nothing else.
    void watchEvents() {
        QFETCH(Change, change);
        QFETCH(QString, path);
        QFETCH(int, notifications);
        QFETCH(QStringList, expected);
        Tree tree;
        tree.write(QStringLiteral("L/old.txt"), "v1");
        tree.write(QStringLiteral("L/sub/kept.txt"));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")), {"skip"})}));
        QCOMPARE(watchers.size(), 1);
        QCOMPARE(watchers.first()->root, tree.path(QStringLiteral("L")));
        QCOMPARE(displayPaths(index),
                 (QStringList{"L/old.txt", "L/sub/kept.txt"})); // listed before the event

        // Written after the scan and without an event, so these files must stay unseen unless the
        // row names them.
        tree.write(QStringLiteral("L/new.txt"));
        tree.write(QStringLiteral("L/.hidden"));
        tree.write(QStringLiteral("L/skip/x.txt"));
        // Grows from two bytes to nine; the modify row checks the new size, as the listing alone
        // would look the same.
        tree.write(QStringLiteral("L/old.txt"), "version 2");
        QVERIFY(QFile::link(tree.path(QStringLiteral("L/old.txt")), tree.path(QStringLiteral("L/link.txt"))));
        if (change == Change::remove)
            QVERIFY(QFile::remove(tree.path(QStringLiteral("L/old.txt"))));
        // Made after the first scan, so that only what the event causes is counted.
        QSignalSpy changed(&index, &FileIndex::changed);
        emit watchers.first()->fileChanged(change, tree.path(QStringLiteral("L/") + path));
        QVERIFY(applied(index));
        QCOMPARE(changed.count(), notifications);
        QCOMPARE(displayPaths(index), expected);
        if (change == Change::modify)
            QCOMPARE(index.files().first().size, 9);
    }

    void laterEventsUseCurrentExclusions() {
        Tree tree;
        tree.write(QStringLiteral("L/raw/a.jpg"));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        QCOMPARE(index.fileCount(), 1);
        // The file is still on disk; it leaves the index because the folder is judged again by the
        // new rule.
        waitFor(index.setExclusions(tree.path(QStringLiteral("L")), {"raw"}));
        QCOMPARE(index.fileCount(), 0);
        QCOMPARE(watchers.size(), 1); // the watch is not restarted
        QVERIFY(!watchers.first()->stopped);
        tree.write(QStringLiteral("L/raw/b.jpg"));
        // Arrives through the watcher that was made while nothing was excluded. The index has to
        // look up the exclusions when it handles the event, not keep those of the day the watch
        // began.
        emit watchers.first()->fileChanged(Change::add, tree.path(QStringLiteral("L/raw/b.jpg")));
        QVERIFY(applied(index));
        QCOMPARE(index.fileCount(), 0);
    }

    void treeRemovedDropsEverythingBelowIt() {
        Tree tree;
        // ab/3.txt and a.txt begin with the same letter as the removed directory but don't lie
        // below it, so a match by bare prefix would wrongly drop them.
        for (const char *name : {"a/1.txt", "a/deep/2.txt", "ab/3.txt", "a.txt"})
            tree.write(QStringLiteral("L/") + QLatin1String(name));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        // Asking for files() instead of fileCount() also gets the sorted list built, so the
        // removals below have to keep one up to date.
        QCOMPARE(index.files().size(), 4);
        QSignalSpy changed(&index, &FileIndex::changed);
        // The files are still on disk, so they are dropped on the word of the event alone.
        emit watchers.first()->treeRemoved(tree.path(QStringLiteral("L/a")));
        QVERIFY(applied(index));
        QCOMPARE(displayPaths(index), (QStringList{"L/a.txt", "L/ab/3.txt"}));
        QCOMPARE(changed.count(), 1);
        // Nothing is left below L/a, so the repeated event must not notify again.
        emit watchers.first()->treeRemoved(tree.path(QStringLiteral("L/a")));
        QVERIFY(applied(index));
        QCOMPARE(changed.count(), 1);
        // A removed path may also have been a single file.
        emit watchers.first()->treeRemoved(tree.path(QStringLiteral("L/a.txt")));
        QVERIFY(applied(index));
        QCOMPARE(displayPaths(index), QStringList{"L/ab/3.txt"});
        QCOMPARE(changed.count(), 2);
    }

    // Many events are applied together: listeners hear once, and the index is what a fresh scan finds.
    void burstOfEventsIsOneBatch() {
        Tree tree;
        for (int i = 0; i < 300; ++i)
            tree.write(QStringLiteral("L/old/f%1.txt").arg(i));
        const MonitoredFolder folder = folderAt(tree.path(QStringLiteral("L")));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folder}));
        // Builds the sorted list before the burst, so the batch meets an index that already has
        // one.
        QCOMPARE(index.files().size(), 300);
        QSignalSpy changed(&index, &FileIndex::changed);
        FakeWatcher *watcher = watchers.first();
        for (int i = 0; i < 3000; ++i) {
            const QString rel = QStringLiteral("L/new/d%1/F%2.txt").arg(i % 7).arg(i);
            tree.write(rel);
            emit watcher->fileChanged(Change::add, tree.path(rel));
        }
        // Every third file, from f0 on, is renamed, and the next loop deletes every third from f1
        // on. The remaining third, f2, f5 and so forth, is left alone and must survive.
        for (int i = 0; i < 300; i += 3) {
            const QString from = tree.path(QStringLiteral("L/old/f%1.txt").arg(i));
            const QString to = tree.path(QStringLiteral("L/Renamed/f%1.txt").arg(i));
            tree.mkdir(QStringLiteral("L/Renamed"));
            QVERIFY(QFile::rename(from, to));
            // A rename reaches the index as a removal and an addition, with no link between the
            // two.
            emit watcher->fileChanged(Change::remove, from);
            emit watcher->fileChanged(Change::add, to);
        }
        for (int i = 1; i < 300; i += 3) {
            const QString gone = tree.path(QStringLiteral("L/old/f%1.txt").arg(i));
            QVERIFY(QFile::remove(gone));
            emit watcher->fileChanged(Change::remove, gone);
        }
        // The additions for these files are already waiting, so the batch holds paths that were
        // reported as new and are gone by the time it is applied.
        QVERIFY(QDir(tree.path(QStringLiteral("L/new/d3"))).removeRecursively());
        emit watcher->treeRemoved(tree.path(QStringLiteral("L/new/d3")));
        QCOMPARE(changed.count(), 0); // collected, not yet applied
        QVERIFY(applied(index));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(contents(index), freshScan({folder}));
    }

    // A few changes to a sorted index are merged into its list rather than sorted anew: the order must
    // be the one a full sort gives.
    void fewChangesKeepTheOrder_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("removed");
        QTest::newRow("ascii") << QStringList{"b.txt", "a/c.txt", "A.txt", "_x.txt", "B/d.txt", "m.txt"}
                               << QStringList{"a/b.txt", "C.txt", "0.txt", "Z/z.txt", "a.TXT2"}
                               << QStringList{"A.txt", "m.txt"};
        QTest::newRow("beyond ascii")
            << QStringList{"z.txt", QStringLiteral("\u00C4b.txt"), QStringLiteral("\u00E4a.txt"),
                           QStringLiteral("\uFF5E.txt")}
            << QStringList{QStringLiteral("\U0001F600.txt"), QStringLiteral("\u00C4c.txt"),
                           QStringLiteral("\u00E4.txt"), "Zz.txt"}
            << QStringList{"z.txt"};
        // b.txt and B.TXT are equal without regard to case. Removing the one must not take the
        // other, so the entry has to be told by its exact path and not by its place in the order.
        QTest::newRow("all replaced") << QStringList{"a.txt", "b.txt"} << QStringList{"B.TXT", "c.txt"}
                                      << QStringList{"a.txt", "b.txt"};
    }
    // Gets the list sorted, reports a handful of additions, removals and one rewrite, and compares
    // the merged result with an index that sorted everything at once.
    void fewChangesKeepTheOrder() {
        QFETCH(QStringList, before);
        QFETCH(QStringList, added);
        QFETCH(QStringList, removed);
        Tree tree;
        for (const QString &name : before)
            tree.write(QStringLiteral("L/") + name);
        const MonitoredFolder folder = folderAt(tree.path(QStringLiteral("L")));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folder}));
        // Uses fileCount() so as not to depend on the sorted list, which the next line asks for.
        QCOMPARE(index.fileCount(), int(before.size()));
        QCOMPARE(contents(index), freshScan({folder})); // sorted once, before the changes
        for (const QString &name : added) {
            tree.write(QStringLiteral("L/") + name, "new");
            emit watchers.first()->fileChanged(Change::add, tree.path(QStringLiteral("L/") + name));
        }
        for (const QString &name : removed) {
            QVERIFY(QFile::remove(tree.path(QStringLiteral("L/") + name)));
            emit watchers.first()->fileChanged(Change::remove, tree.path(QStringLiteral("L/") + name));
        }
        // Takes effect only in the row beyond ASCII: in the other two, the last name is among
        // those removed, and writing it again would bring the file back.
        if (!removed.contains(before.last())) { // replaced in place
            tree.write(QStringLiteral("L/") + before.last(), "rewritten");
            emit watchers.first()->fileChanged(Change::modify,
                                               tree.path(QStringLiteral("L/") + before.last()));
        }
        QVERIFY(applied(index));
        // Taken once all changes are on disk, since the comparison is with the final state.
        const QStringList expected = freshScan({folder});
        QCOMPARE(contents(index), expected);
        // A remote delete is merged the same way.
        index.removeFile(index.files().first().id);
        // removeFile() leaves the disk alone, so another scan would find the file again. What is
        // expected is therefore the earlier list without its first entry.
        QCOMPARE(contents(index), expected.mid(1));
    }

    // A folder's files picked out of the sorted list, among labels that differ only in case or extend
    // one another.
    void filesOfOneFolder_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("limit");
        // The limit cuts the files returned but not the count: each shared label has four files,
        // so three are returned here and four are counted.
        QTest::newRow("Photos") << "Photos" << 3;
        QTest::newRow("photos") << "photos" << 10;
        // A limit of zero still counts the four files, while the returned list is empty.
        QTest::newRow("Photo") << "Photo" << 0;
        QTest::newRow("Photos2") << "Photos2" << 1;
        QTest::newRow("capital a-umlaut") << QStringLiteral("\u00C4ra") << 5;
        QTest::newRow("small a-umlaut") << QStringLiteral("\u00E4ra") << 2;
        // No folder bears this label, so both the count and the list come out empty.
        QTest::newRow("not shared") << "Other" << 5;
    }
    // In the sorted list the files of Photos and photos alternate, as in Photos/f0.txt,
    // photos/f1.txt, photos/f10.txt, Photos/f3.txt. A folder's files are thus no unbroken run, and
    // each path must be checked with its exact case.
    void filesOfOneFolder() {
        QFETCH(QString, label);
        QFETCH(int, limit);
        Tree tree;
        QList<MonitoredFolder> folders;
        const QStringList names{
            "Photos", "photos", "Photo", "Photos2", QStringLiteral("\u00C4ra"), QStringLiteral("\u00E4ra")};
        // Each folder sits in a numbered parent of its own, 0/Photos and 1/photos, so names that
        // differ only in case need not share a directory. The file numbers step by three from the
        // folder's number, which is what makes like-named folders interleave.
        for (int g = 0; g < names.size(); ++g) {
            for (int i = 0; i < 4; ++i)
                tree.write(QStringLiteral("%1/%2/f%3.txt").arg(g).arg(names[g]).arg(i * 3 + g));
            folders.append(folderAt(tree.path(QStringLiteral("%1/%2").arg(g).arg(names[g]))));
        }
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders(folders));
        // Picked from the entries as they lie, then from the sorted list once there is one.
        const FileIndex::FolderFiles unsorted = index.filesOf(label, limit);
        QList<SharedFile> expected;
        for (const SharedFile &file : index.files())
            if (file.path.startsWith(label + QLatin1Char('/')))
                expected.append(file);
        for (const FileIndex::FolderFiles &found : {unsorted, index.filesOf(label, limit)}) {
            QCOMPARE(found.count, int(expected.size()));
            // Even without a sorted list, the files returned must be the first ones in sorted
            // order, not the first ones come across.
            QCOMPARE(found.first, expected.mid(0, limit));
        }
    }

    // After a watcher lost events its folder is read again, and the index ends as a fresh scan leaves it
    // whatever was or wasn't reported before.
    void lostEventsRereadTheFolder() {
        Tree tree;
        for (const char *name : {"a.txt", "b.txt", "sub/c.txt", "In/x.txt"})
            tree.write(QStringLiteral("L/") + QLatin1String(name));
        const MonitoredFolder outer = folderAt(tree.path(QStringLiteral("L")));
        const MonitoredFolder inner = folderAt(tree.path(QStringLiteral("L/In")));
        FileIndex index(fakeWatchers());
        // The inner folder is scanned last, so its files are listed under In/ and have to stay
        // there when the outer folder is read again.
        waitFor(index.setFolders({outer, inner}));
        QCOMPARE(displayPaths(index), (QStringList{"In/x.txt", "L/a.txt", "L/b.txt", "L/sub/c.txt"}));
        QSignalSpy changed(&index, &FileIndex::changed);

        // Changes no event told of.
        QVERIFY(QFile::remove(tree.path(QStringLiteral("L/a.txt"))));
        tree.write(QStringLiteral("L/new.txt"));
        QVERIFY(QFile::rename(tree.path(QStringLiteral("L/sub/c.txt")),
                              tree.path(QStringLiteral("L/sub/d.txt"))));
        tree.write(QStringLiteral("L/In/y.txt"), "inner"); // the inner folder's own watcher reports this
        // A removal reported before the loss, of a file made again afterwards: the rescan finds it, and
        // the old report must not take it away again.
        QVERIFY(QFile::remove(tree.path(QStringLiteral("L/b.txt"))));
        // Waits in the queue until after the file has been written again, so it tells of a state
        // that no longer holds.
        emit watchers.at(0)->fileChanged(Change::remove, tree.path(QStringLiteral("L/b.txt")));
        tree.write(QStringLiteral("L/b.txt"), "again");
        emit watchers.at(0)->eventsLost();
        // The outer folder's rescan comes across In/y.txt as well. The final list must show it
        // once, under the inner folder, as a scan of both in order does.
        emit watchers.at(1)->fileChanged(Change::add, tree.path(QStringLiteral("L/In/y.txt")));
        QVERIFY(applied(index));
        // The rescan, the stale removal and the inner folder's event together count as one change.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(contents(index), freshScan({outer, inner}));

        // A folder that stops being shared before it is read again stays gone.
        emit watchers.at(0)->eventsLost();
        waitFor(index.removeFolder(outer.path));
        QVERIFY(applied(index));
        QCOMPARE(displayPaths(index), (QStringList{"In/x.txt", "In/y.txt"}));
    }

    void watcherErrorIsLogged() {
        Tree tree;
        tree.mkdir(QStringLiteral("L"));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        // Has to be announced before the signal is emitted. It also serves as the check, because
        // Qt Test fails a test whose announced message doesn't come.
        QTest::ignoreMessage(QtDebugMsg, "Watcher error: too many changes");
        emit watchers.first()->error(QStringLiteral("too many changes"));
        // An error is only reported; the watch goes on.
        QVERIFY(!watchers.first()->stopped);
    }

    // Walks one index through its operations in turn. The counts add up, so each comparison
    // depends on all the steps before it.
    void notificationsPerOperation() {
        Tree tree;
        tree.write(QStringLiteral("A/a.txt"));
        tree.write(QStringLiteral("A/raw/r.txt"));
        tree.write(QStringLiteral("B/b.txt"));
        const MonitoredFolder a = folderAt(tree.path(QStringLiteral("A")));
        const MonitoredFolder b = folderAt(tree.path(QStringLiteral("B")));
        FileIndex index(fakeWatchers());
        QSignalSpy changed(&index, &FileIndex::changed);

        waitFor(index.setFolders({a}));
        QCOMPARE(changed.count(), 1);
        // The path is already shared, so nothing is done and nobody is notified.
        waitFor(index.addFolder(a));
        QCOMPARE(changed.count(), 1);
        waitFor(index.addFolder(b));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(displayPaths(index), (QStringList{"A/a.txt", "A/raw/r.txt", "B/b.txt"}));

        // Exclusions for a path that isn't shared are ignored without a notification, as is the
        // removal of an unknown id further down.
        waitFor(index.setExclusions(tree.path(QStringLiteral("nowhere")), {"x"}));
        QCOMPARE(changed.count(), 2);
        waitFor(index.setExclusions(a.path, {"raw"}));
        QCOMPARE(changed.count(), 3);
        QCOMPARE(index.folders().first().excludedSubdirs, QStringList{"raw"});
        QCOMPARE(displayPaths(index), (QStringList{"A/a.txt", "B/b.txt"}));

        index.removeFile(QStringLiteral("0123456789abcdef"));
        QCOMPARE(changed.count(), 3);
        index.removeFile(SharedFile::idForPath(tree.path(QStringLiteral("B/b.txt"))));
        QCOMPARE(changed.count(), 4);

        // Reads the disk again: B/b.txt, taken out of the index just above, returns because the
        // file still exists, while A/raw stays out under the exclusions now in force.
        waitFor(index.refresh());
        QCOMPARE(changed.count(), 5);
        QCOMPARE(displayPaths(index), (QStringList{"A/a.txt", "B/b.txt"}));
    }

    void removeFolder() {
        Tree tree;
        tree.write(QStringLiteral("A/a.txt"));
        tree.write(QStringLiteral("B/b.txt"));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders(
            {folderAt(tree.path(QStringLiteral("A"))), folderAt(tree.path(QStringLiteral("B")))}));
        QSignalSpy changed(&index, &FileIndex::changed);
        // An event still waiting when its folder stops being shared is dropped with the folder.
        tree.write(QStringLiteral("A/waiting.txt"));
        emit watchers.at(0)->fileChanged(Change::add, tree.path(QStringLiteral("A/waiting.txt")));

        // Removing a path that isn't shared still notifies once, unlike addFolder() with a known
        // path. The count of two files, a.txt and b.txt, shows that the waiting event has not been
        // applied by then.
        waitFor(index.removeFolder(tree.path(QStringLiteral("elsewhere"))));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(index.folders().size(), 2);
        QCOMPARE(index.fileCount(), 2);

        waitFor(index.removeFolder(tree.path(QStringLiteral("A"))));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(index.folders().size(), 1);
        QCOMPARE(displayPaths(index), QStringList{"B/b.txt"});
        QVERIFY(watchers.at(0)->stopped);
        QVERIFY(!watchers.at(1)->stopped);
        // The event for waiting.txt must leave the queue along with its folder, otherwise it would
        // be applied here and raise the count to three.
        QVERIFY(applied(index));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(displayPaths(index), QStringList{"B/b.txt"});
        // A cancelled watch no longer reaches the index.
        tree.write(QStringLiteral("A/late.txt"));
        // The index may have destroyed the watcher while the event loop ran. The QPointer is null
        // in that case, and there is nothing left to emit from.
        if (watchers.at(0))
            emit watchers.at(0)->fileChanged(Change::add, tree.path(QStringLiteral("A/late.txt")));
        QVERIFY(applied(index));
        QCOMPARE(changed.count(), 2);
    }

    void missingFolderGetsNoFilesAndNoWatch() {
        Tree tree;
        FileIndex index(fakeWatchers());
        QSignalSpy changed(&index, &FileIndex::changed);
        // The folder stays in the list of shared folders although it isn't there. The factory is
        // not even asked for a watcher, and the change of the list is still announced.
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("gone")))}));
        QCOMPARE(index.folders().size(), 1);
        QCOMPARE(index.fileCount(), 0);
        QCOMPARE(watchers.size(), 0);
        QCOMPARE(changed.count(), 1);
    }

    void refreshWhileRefreshingReturnsAtOnce() {
        Tree tree;
        for (int i = 0; i < 1200; ++i) // enough for the scan to pause at least once
            tree.write(QStringLiteral("L/f%1.txt").arg(i));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        QSignalSpy changed(&index, &FileIndex::changed);

        // Kept without waiting, so the scan is still under way when the second call comes.
        auto first = index.refresh();
        QVERIFY(!first.isReady());
        auto second = index.refresh();
        // The second call neither scans nor waits for the first; the single notification below
        // confirms that only one rescan took place.
        QVERIFY(second.isReady());
        waitFor(first);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(index.fileCount(), 1200);
        // The guard is lifted again afterwards.
        waitFor(index.refresh());
        QCOMPARE(changed.count(), 2);
    }

    // A change of the folders, of a folder's exclusions or of the age limit while a rescan is reading
    // them: when both have ended, the index holds what a fresh scan of the folders as they are now finds,
    // and no file of a folder no longer shared, of a subfolder now excluded or older than the limit.
    void changeDuringRefresh_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("folder removed") << "remove";
        QTest::newRow("subfolder excluded") << "exclude";
        QTest::newRow("folder added") << "add";
        QTest::newRow("age limit set") << "age";
    }
    // Starts a rescan, makes the change while that scan is paused, lets both finish and compares
    // with a new index. What the rescan read before the change must not be written back over it.
    void changeDuringRefresh() {
        QFETCH(QString, change);
        Tree tree;
        const qint64 monthsAgo = QDateTime::currentSecsSinceEpoch() - 100 * 86400;
        for (int i = 0; i < 1200; ++i) { // enough for the scan to pause several times
            // Half the files go to s0 and half to s1, so excluding s1 drops 600. Every third file
            // is dated 100 days back, so a limit of 30 days drops 400 of the 1200.
            tree.write(QStringLiteral("A/s%1/f%2.txt").arg(i % 2).arg(i));
            if (i % 3 == 0)
                tree.setModified(QStringLiteral("A/s%1/f%2.txt").arg(i % 2).arg(i), monthsAgo);
        }
        tree.write(QStringLiteral("B/b.txt"));
        FileIndex index(fakeWatchers());
        const QString a = tree.path(QStringLiteral("A"));
        const QString b = tree.path(QStringLiteral("B"));
        waitFor(index.setFolders({folderAt(a)}));

        auto refresh = index.refresh();
        QVERIFY(!refresh.isReady());
        if (change == QLatin1String("remove"))
            waitFor(index.removeFolder(a));
        else if (change == QLatin1String("exclude"))
            waitFor(index.setExclusions(a, {QStringLiteral("s1")}));
        else if (change == QLatin1String("add"))
            waitFor(index.addFolder(folderAt(b)));
        else {
            index.maxAgeDays = 30;
            // A refresh during a refresh may return at once, as
            // refreshWhileRefreshingReturnsAtOnce shows, so the scan already running has to end up
            // honouring the new limit.
            waitFor(index.refresh());
        }
        // The earlier scan may outlast the change, and comparing before it ends would miss
        // anything it puts back late.
        waitFor(refresh);
        // Not done with freshScan(), because the age limit has to be set before the folders are
        // given.
        FileIndex fresh{DirectoryWatcherFactory()};
        fresh.maxAgeDays = index.maxAgeDays;
        waitFor(fresh.setFolders(index.folders()));
        QCOMPARE(contents(index), contents(fresh));
    }

    // The same for a folder's own scan, when it was just added or its exclusions were just saved.
    void changeDuringFolderScan_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("change");
        QTest::newRow("added, then removed") << "add"
                                             << "remove";
        QTest::newRow("added, then excluded") << "add"
                                              << "exclude";
        QTest::newRow("excluded, then removed") << "exclude"
                                                << "remove";
        QTest::newRow("excluded twice") << "exclude"
                                        << "exclude";
    }
    // The first operation is left running on its 1200 files while the second changes the same
    // folder. The later one must win: excluding s0 and then s1 has to end with the files of s0
    // listed and those of s1 gone.
    void changeDuringFolderScan() {
        QFETCH(QString, first);
        QFETCH(QString, change);
        Tree tree;
        for (int i = 0; i < 1200; ++i)
            tree.write(QStringLiteral("A/s%1/f%2.txt").arg(i % 2).arg(i));
        FileIndex index(fakeWatchers());
        const QString a = tree.path(QStringLiteral("A"));
        if (first == QLatin1String("exclude"))
            waitFor(index.setFolders({folderAt(a)}));
        auto started = first == QLatin1String("add") ? index.addFolder(folderAt(a))
                                                     : index.setExclusions(a, {QStringLiteral("s0")});
        // Makes sure the scan really is unfinished, since otherwise the row would test two
        // operations in sequence.
        QVERIFY(!started.isReady());
        if (change == QLatin1String("remove"))
            waitFor(index.removeFolder(a));
        else
            waitFor(index.setExclusions(a, {QStringLiteral("s1")}));
        waitFor(started);
        QCOMPARE(contents(index), freshScan(index.folders()));
        // No folder is watched that isn't shared.
        QCOMPARE(int(std::count_if(watchers.cbegin(), watchers.cend(),
                                   [](const auto &w) { return w && !w->stopped; })),
                 int(index.folders().size()));
    }

    void scanLetsTheEventLoopRun() {
        Tree tree;
        for (int i = 0; i < 3000; ++i)
            tree.write(QStringLiteral("L/d%1/f%2.txt").arg(i % 10).arg(i));
        FileIndex index(fakeWatchers());
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        // A timer with interval zero fires whenever the event loop gets a turn, so the ticks count
        // how often the scan let go of the thread.
        timer.start(0);
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        QCOMPARE(index.fileCount(), 3000);
        // Asks for a few ticks only, as their exact number depends on the machine, and prints the
        // number if there were too few.
        QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
    }

    void folderDeletedWhileScanning() {
        Tree tree;
        for (int i = 0; i < 800; ++i)
            tree.write(QStringLiteral("A/d%1/f%2.txt").arg(i % 4).arg(i));
        tree.write(QStringLiteral("B/b.txt"));
        FileIndex index(fakeWatchers());
        auto scan = index.setFolders(
            {folderAt(tree.path(QStringLiteral("A"))), folderAt(tree.path(QStringLiteral("B")))});
        // The scan has paused but not ended, so the directory is deleted from under it.
        QVERIFY(!scan.isReady());
        QVERIFY(QDir(tree.path(QStringLiteral("A"))).removeRecursively());
        waitFor(scan);
        // How many files of A were seen before the deletion depends on timing, so the test only
        // asks that not all of the 800 in A and the one in B are listed.
        QVERIFY(index.fileCount() < 801);
        QVERIFY(displayPaths(index).contains(QStringLiteral("B/b.txt")));
        // A no longer exists when the scan ends and gets no watcher, while B, next in the list, is
        // scanned and watched as usual.
        QCOMPARE(watchers.size(), 1);
        QCOMPARE(watchers.first()->root, tree.path(QStringLiteral("B")));
    }

    // Subfolders are given relative to the folder asked about. As with files, a leading dot hides
    // only the entry that bears it: .hidden is missing but .hidden/x is listed. Upper case sorts
    // before lower case here, so B precedes a, unlike in the file list. Plain files and links are
    // left out.
    void listSubdirs() {
        Tree tree;
        for (const char *dir : {"a", "B", "a/c", ".hidden", ".hidden/x"})
            tree.mkdir(QStringLiteral("L/") + QLatin1String(dir));
        tree.write(QStringLiteral("L/file.txt"));
        QVERIFY(QFile::link(tree.path(QStringLiteral("L/a")), tree.path(QStringLiteral("L/link"))));
        FileIndex index(fakeWatchers());
        QCOMPARE(waitFor(index.listSubdirs(tree.path(QStringLiteral("L")))),
                 (QStringList{".hidden/x", "B", "a", "a/c"}));
        // A missing folder gives an empty list and not an error.
        QCOMPARE(waitFor(index.listSubdirs(tree.path(QStringLiteral("missing")))), QStringList{});
    }

    void symbolicLinksAreNeverFollowed() {
        Tree tree;
        tree.write(QStringLiteral("L/real.txt"));
        tree.write(QStringLiteral("outside/secret.txt"));
        tree.mkdir(QStringLiteral("L/sub"));
        // Points back at the shared folder itself; a scan that followed it would go round in
        // circles.
        QVERIFY(QFile::link(tree.path(QStringLiteral("L")), tree.path(QStringLiteral("L/sub/loop"))));
        QVERIFY(QFile::link(tree.path(QStringLiteral("outside")), tree.path(QStringLiteral("L/out"))));
        QVERIFY(QFile::link(tree.path(QStringLiteral("outside/secret.txt")),
                            tree.path(QStringLiteral("L/s.txt"))));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        QCOMPARE(displayPaths(index), QStringList{"L/real.txt"});
        // Links to directories are not offered as subfolders either: neither out nor sub/loop
        // appears.
        QCOMPARE(waitFor(index.listSubdirs(tree.path(QStringLiteral("L")))), QStringList{"sub"});

        // The shared folder itself may be a link; only what lies below it is never followed.
        QVERIFY(QFile::link(tree.path(QStringLiteral("L")), tree.path(QStringLiteral("Alias"))));
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("Alias")))}));
        QCOMPARE(displayPaths(index), QStringList{"Alias/real.txt"});
    }

    void namesThatAreNotUtf8AreSkipped() {
#ifdef _WIN32
        QSKIP("Windows names are UTF-16: none is invalid UTF-8");
#else
        Tree tree;
        tree.write(QStringLiteral("L/ok.txt"));
        const QByteArray root = QFile::encodeName(tree.path(QStringLiteral("L")));
        // Made through the system call with raw bytes, because a QString can't carry a name that
        // isn't valid text.
        const int fd = ::open((root + "/bad\xff.txt").constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
        QCOMPARE(::mkdir((root + "/dir\xfe").constData(), 0755), 0);
        // The file's own name is valid, but its directory's is not, so everything below that
        // directory has to be skipped too.
        const int inner = ::open((root + "/dir\xfe/inner.txt").constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(inner >= 0);
        ::close(inner);
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        QCOMPARE(displayPaths(index), QStringList{"L/ok.txt"});
        QCOMPARE(waitFor(index.listSubdirs(tree.path(QStringLiteral("L")))), QStringList{});
        // QTemporaryDir can't name these either, so they go by their bytes.
        ::unlink((root + "/dir\xfe/inner.txt").constData());
        ::rmdir((root + "/dir\xfe").constData());
        ::unlink((root + "/bad\xff.txt").constData());
#endif
    }

    void unreadableSubfolderEndsThatFolderScan() {
#ifdef _WIN32
        QSKIP("a folder's mode does not lock it on Windows");
#else
        // Root can read a directory whatever its mode, so the scan would succeed and the expected
        // message would not come.
        if (::geteuid() == 0)
            QSKIP("permissions don't keep root from reading");
        Tree tree;
        tree.write(QStringLiteral("A/locked/x.txt"));
        tree.write(QStringLiteral("B/b.txt"));
        QCOMPARE(::chmod(QFile::encodeName(tree.path(QStringLiteral("A/locked"))).constData(), 0), 0);
        // Gives the mode back even when a failing check returns early. It is declared after the
        // tree and so runs before the tree is deleted, which needs to read the directory.
        auto restore = qScopeGuard(
            [&] { ::chmod(QFile::encodeName(tree.path(QStringLiteral("A/locked"))).constData(), 0755); });
        const QString a = tree.path(QStringLiteral("A"));
        FileIndex index(fakeWatchers());
        // The path is escaped because it is matched as text inside a pattern. The message must
        // name both the shared folder and the subfolder that stopped its scan.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Scan error for ") +
                                                            QRegularExpression::escape(a) +
                                                            QStringLiteral(": .*locked")));
        waitFor(index.setFolders({folderAt(a), folderAt(tree.path(QStringLiteral("B")))}));
        // The failure costs A its files but doesn't keep B from being scanned.
        QCOMPARE(displayPaths(index), QStringList{"B/b.txt"});
        // The locked directory is listed, since only its parent has to be read for that; what lies
        // inside is passed over without failing the call.
        QCOMPARE(waitFor(index.listSubdirs(a)), QStringList{"locked"});

        // An excluded unreadable folder is never read, so it ends nothing.
        waitFor(index.setExclusions(a, {"locked"}));
        restore.dismiss();
        ::chmod(QFile::encodeName(tree.path(QStringLiteral("A/locked"))).constData(), 0755);
        // The folder stayed shared through its failed scan, so once the directory is readable and
        // no longer excluded, a new scan fills it in.
        waitFor(index.setExclusions(a, {}));
        QCOMPARE(displayPaths(index), (QStringList{"A/locked/x.txt", "B/b.txt"}));
#endif
    }

    // Uses the directory reader directly: metadata() speaks of the entry that next() returned
    // last, and looks at the disk anew on each call.
    void vanishedEntryHasNoMetadata() {
        Tree tree;
        tree.write(QStringLiteral("L/f.txt"));
        DirectoryReader reader(tree.path(QStringLiteral("L")));
        const auto entry = reader.next();
        QVERIFY(entry);
        QCOMPARE(entry->name, QStringLiteral("f.txt"));
        QVERIFY(reader.metadata());
        QVERIFY(QFile::remove(tree.path(QStringLiteral("L/f.txt"))));
        // The same call that succeeded a moment ago now comes back empty. A scan can meet this
        // whenever a file is deleted between listing it and reading its details.
        QVERIFY(!reader.metadata());
        QVERIFY(!reader.next());
        // next() returns nothing both at the end and on failure, and the error string tells the
        // two apart; here it must be empty.
        QCOMPARE(reader.errorString(), QString());
    }

    void disposeCancelsWatchesAndListeners() {
        Tree tree;
        tree.write(QStringLiteral("L/a.txt"));
        FileIndex index(fakeWatchers());
        waitFor(index.setFolders({folderAt(tree.path(QStringLiteral("L")))}));
        QSignalSpy changed(&index, &FileIndex::changed);
        index.dispose();
        // The fake is still reachable right after dispose(), so its flag can be read.
        QVERIFY(watchers.first()->stopped);
        // Names a file that was indexed, a call that would otherwise notify, to show that
        // listeners hear nothing more.
        index.removeFile(SharedFile::idForPath(tree.path(QStringLiteral("L/a.txt"))));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(index.fileCount(), 0);
    }
};

// Runs the tests with a core application and no window system, which still provides the event loop
// that scans, timers and waits depend on. The moc output is included below because the class with
// Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestFileIndex)
#include "test_file_index.moc"
