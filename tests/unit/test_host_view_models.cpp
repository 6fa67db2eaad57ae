// The rules the sharing screens apply, driven through their view models on a real application state
// with temporary settings and folders.
#include "app_state.h"
#include "discovery/discovery_service.h"
#include "fake_dns_sd.h"
#include "index/file_index.h"
#include "platform/desktop_notifier.h"
#include "platform/linux/dbus_desktop_notifier.h"
#include "platform/linux/linux_desktop_shell.h"
#include "sharing/host_server.h"
#include "snackbar_queue.h"
#include "test_support.h"
#include "ui/client/download_settings.h"
#include "ui/help_texts.h"
#include "ui/host/exclusions_model.h"
#include "ui/host/folder_picker_model.h"
#include "ui/host/host_dashboard_model.h"
#include "ui/host/host_folder_files_model.h"
#include "ui/host/host_folder_list_model.h"
#include "ui/host/share_history_model.h"
#include "ui/relay_settings_model.h"
#include "wire_paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Keeps what would have gone to the desktop.
struct FakeNotifier : DesktopNotifier {
    // Title and body pairs in the order of the calls. Tests compare the list as a whole, so a
    // surplus or misplaced notification fails them too.
    QList<std::pair<QString, QString>> shown;
    void notify(const QString &title, const QString &body) override { shown.append({title, body}); }
};

// An application state that never leaves the machine: DNS-SD is faked, the server takes any free port
// and launch at sign-in writes into the temporary folder.
struct Host {
    // Declared first so that it is destroyed last: the settings and shared folders lie below it,
    // and the folder must still exist while the state shuts down.
    QTemporaryDir dir;
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    // Read through the callback given to the state, so a test can flip it at any moment and the
    // next event sees the new value.
    bool windowShown = true;
    std::unique_ptr<AppState> state;

    // Fills in the replaced services before the state is built, since they are moved into its
    // constructor and `services` is of no use afterwards.
    Host() {
        AppState::Services services;
        services.shell = std::make_shared<LinuxDesktopShell>(dir.filePath("autostart"));
        services.notifier = notifier;
        // Long enough for the few fetches of a test to fall into one burst, and short enough that
        // the closing summary arrives within the 5000 ms hostActivityIsReported waits for it.
        // Change the two together.
        services.activityQuietSpan = std::chrono::seconds(3);
        // The lambda keeps `this`. That holds because a Host stays where it was made: its members
        // can't be copied, and the declared destructor rules out an implicit move.
        services.windowShown = [this] { return windowShown; };
        services.discovery = std::make_unique<DiscoveryService>(std::make_unique<FakeDnsSd>());
        services.hostPort = 0;
        state = std::make_unique<AppState>(makeTestSettings(dir.filePath("config")), std::move(services));
    }
    // Shuts the state down explicitly, dispose first and destruction second, while the notifier,
    // windowShown and the temporary folder still exist.
    ~Host() {
        state->dispose();
        state.reset();
    }
    // A folder under the temporary folder with `files` files (below `subdir` when given).
    QString folder(const QString &name, int files = 0, const QString &subdir = {}) {
        // `name` may hold slashes: "home/Photos" and "backup/Photos" give two roots with the same
        // last component, which is how label clashes are set up.
        const QString root = dir.filePath("share/" + name);
        const QString target = subdir.isEmpty() ? root : root + "/" + subdir;
        // mkpath creates missing parents and accepts a folder that exists, so repeated calls with
        // one name add subfolders to the same root.
        QDir().mkpath(target);
        for (int i = 0; i < files; ++i) {
            // The number is padded to three digits, so name order equals creation order: 250 files
            // run from file000.txt to file249.txt. Each holds the 7 bytes of "content", which the
            // size column's "7 B" relies on.
            QFile f(QStringLiteral("%1/file%2.txt").arg(target).arg(i, 3, 10, QLatin1Char('0')));
            if (f.open(QIODevice::WriteOnly))
                f.write("content");
        }
        // The root is returned even when the files went into `subdir`, since the root is what gets
        // shared.
        return root;
    }
    // Shares a folder and returns once the state has finished, without the waiting that a model's
    // addFolder needs. The last path component is passed as the label. Exclusions follow in a
    // second call, which finds the folder by its path.
    void share(const QString &path, const QStringList &excluded = {}) {
        runTask(state->addFolder({path, QDir(path).dirName(), {}}));
        if (!excluded.isEmpty())
            runTask(state->setFolderExclusions(path, excluded));
    }
};

// Waits until the operation a model started has reached the state.
template <typename Check> bool settles(Check check) {
    // The event loop keeps running during the wait, so queued results can arrive. The check is
    // called repeatedly and must have no side effects. After 5 seconds without success the result
    // is false, which the surrounding QVERIFY turns into a failure.
    return QTest::qWaitFor(check, 5000);
}

// A folder to pick from: subfolders (one hidden), files (one hidden, one clutter) and a deeper folder.
struct PickerTree {
    // Must come before `photos`, whose initializer already uses it.
    QTemporaryDir dir;
    QString photos = dir.filePath("Photos");

    PickerTree() {
        // The folders are made before the files because opening a file for writing does not create
        // its parent. "Photos/Trips/2024" brings Photos and Photos/Trips with it.
        for (const char *sub : {"Photos/Trips/2024", "Photos/Private", "Photos/.thumbnails", "Documents"})
            QDir().mkpath(dir.filePath(sub));
        // IMG_10 and IMG_9 tell natural order from plain string order, which would put IMG_10
        // first because '1' sorts before '9'.
        for (const char *name : {"Photos/IMG_10.jpg", "Photos/IMG_9.jpg", "Photos/.hidden.jpg",
                                 "Photos/Thumbs.db", "notes.txt"}) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::WriteOnly))
                f.write("x");
        }
    }
};

// The rows of the picker as "name/" for folders and "name" for files.
QStringList pickerRows(const FolderPickerModel &model) {
    // With the slash added, one list comparison checks order, kind and which entries were left
    // out.
    QStringList rows;
    for (int i = 0; i < model.rowCount(); ++i) {
        const QModelIndex at = model.index(i);
        rows.append(at.data(FolderPickerModel::NameRole).toString() +
                    (at.data(FolderPickerModel::IsFolderRole).toBool() ? "/" : ""));
    }
    return rows;
}

// Finds a row by its shown name, so tests don't depend on positions that shift with each opened
// folder. An unknown name gives -1, which select() takes as "nothing selected"; the check that
// follows the call then shows the mistake.
int pickerRow(const FolderPickerModel &model, const QString &name) {
    for (int i = 0; i < model.rowCount(); ++i)
        if (model.index(i).data(FolderPickerModel::NameRole).toString() == name)
            return i;
    return -1;
}

} // namespace

// Qt Test runs each private slot as a test of its own. A slot ending in `_data` is not a test: it
// fills the table for the slot of the same name, which then runs once per row and reads its
// columns with QFETCH. Tests that need a state build their own Host as a local ahead of the
// models, so the models are destroyed before the state they point to.
class HostViewModelsTest : public QObject {
    Q_OBJECT

private slots:
    // ---- Dashboard ----

    void pinIsSpacedDigitByDigit_data() {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("shown");
        QTest::newRow("six digits") << "123456"
                                    << "1 2 3 4 5 6";
        // A PIN is text. Handled as a number, 007100 would shrink to 7100 and the user would type
        // the wrong PIN.
        QTest::newRow("leading zeros kept") << "007100"
                                            << "0 0 7 1 0 0";
    }
    void pinIsSpacedDigitByDigit() {
        QFETCH(QString, pin);
        QFETCH(QString, shown);
        QCOMPARE(HostDashboardModel::spacedPin(pin), shown);
    }

    // The sign-in switch names this platform, not another one.
    void launchOnBootSwitchSpeaksOfThisPlatform() {
#ifdef Q_OS_WIN
        QCOMPARE(HostDashboardModel::launchOnBootLabel(),
                 QStringLiteral("Start automatically when Windows starts"));
#else
        QCOMPARE(HostDashboardModel::launchOnBootLabel(),
                 QStringLiteral("Start automatically when you sign in"));
        // The label is not the only text that could name the wrong system: the first topic of the
        // sharing help is held to the same rule.
        QVERIFY(!HelpTexts::sharing().topics[0].body.contains(QStringLiteral("Windows")));
#endif
    }

    // The PIN and address rows appear only while sharing; the address only once the LAN address is known.
    void statusCardFollowsHosting() {
        Host host;
        HostDashboardModel model;
        // The model gets a plain pointer; Host keeps ownership of the state.
        model.setAppState(host.state.get());
        QCOMPARE(model.statusLine(), QStringLiteral("Sharing is off"));
        QCOMPARE(model.nextStepLine(), QString());
        QVERIFY(!model.hosting());
        QVERIFY(!model.showAddress());
        // "My Device" is the name a fresh set of settings yields, and the tests below count on it.
        // Zero takes the plural.
        QCOMPARE(model.summaryLine(), QStringLiteral("My Device · 0 files ready to share"));

        // Folders are indexed while sharing is off as well, so the count moves from 0 to 1 before
        // anything is offered.
        host.share(host.folder("Docs", 1));
        QCOMPARE(model.summaryLine(), QStringLiteral("My Device · 1 file ready to share"));

        // The spy is in place before the switch is thrown, so a signal sent early in the start is
        // caught too. setHosting returns before the server is up, hence the wait that follows.
        QSignalSpy changed(&model, &HostDashboardModel::changed);
        model.setHosting(true);
        QVERIFY(settles([&] { return model.hosting(); }));
        QVERIFY(!changed.isEmpty());
        QCOMPARE(model.statusLine(), QStringLiteral("Sharing on this network"));
        QCOMPARE(model.summaryLine(), QStringLiteral("My Device · 1 file shared"));
        // The expected PIN is read from the state, as the test has no fixed value for it.
        QCOMPARE(model.pinText(), HostDashboardModel::spacedPin(host.state->pin()));
        QCOMPARE(
            model.nextStepLine(),
            QStringLiteral("On your other device, open Sendwick → Receive and pick My Device; the PIN is ") +
                host.state->pin() + ".");
        // Whether there is a LAN address depends on the machine running the test. Without one the
        // row has to stay hidden, so both outcomes are covered.
        QCOMPARE(model.showAddress(), host.state->lanIp().has_value());
        // Port 0 was requested, so the number expected in the text is taken from the state once
        // sharing is on.
        if (host.state->lanIp())
            QCOMPARE(model.addressText(),
                     *host.state->lanIp() + ":" + QString::number(host.state->hostPort()));

        // The old value is kept because a change of PIN is the sign that the regeneration has
        // finished.
        const QString oldPin = host.state->pin();
        model.regeneratePin();
        QVERIFY(settles([&] { return host.state->pin() != oldPin; }));
        QCOMPARE(model.pinText(), HostDashboardModel::spacedPin(host.state->pin()));

        // Both places that show the PIN, the spaced digits and the sentence for the other device,
        // must move to the new one together.
        QVERIFY(model.nextStepLine().endsWith("the PIN is " + host.state->pin() + "."));
        // A keyring that can't be read leaves no PIN to tell.
        QCOMPARE(HostDashboardModel::nextStepFor("Study PC", "", true),
                 QStringLiteral("On your other device, open Sendwick → Receive and pick Study PC."));

        // Switching off takes the card back to where it began. The address text itself becomes
        // empty, not just its row hidden.
        model.setHosting(false);
        QVERIFY(settles([&] { return !model.hosting(); }));
        QCOMPARE(model.nextStepLine(), QString());
        QVERIFY(!model.showAddress());
        QCOMPARE(model.addressText(), QString());
    }

    // ---- Folder picker ----

    // The open folder is the one shared unless a subfolder in it is selected; opening a folder (the way
    // people pick one) leaves the button usable and pointed at it.
    void pickerSharesTheOpenFolderOrTheSelectedSubfolder() {
        PickerTree tree;
        FolderPickerModel model;
        QVERIFY(model.open(tree.photos));
        // Folders first, then the files the folder would share, each in natural order; hidden names and
        // clutter left out as the index leaves them out.
        QCOMPARE(pickerRows(model), (QStringList{"Private/", "Trips/", "IMG_9.jpg", "IMG_10.jpg"}));
        // With nothing selected the target falls back to the open folder, so the button works
        // right after opening.
        QVERIFY(model.canShare());
        QCOMPARE(model.target(), tree.photos);
        QCOMPARE(model.targetName(), QStringLiteral("Photos"));

        // Selecting moves the target into the subfolder while the open folder stays the same;
        // activate() below changes the open folder.
        model.select(pickerRow(model, "Trips"));
        QCOMPARE(model.target(), tree.photos + "/Trips");
        QCOMPARE(model.targetName(), QStringLiteral("Trips"));
        // A file row doesn't just get ignored: it clears the earlier selection of Trips. Were
        // Trips kept, the user would click a file and share a folder no longer highlighted.
        model.select(pickerRow(model, "IMG_9.jpg")); // files are not choosable
        QCOMPARE(model.selectedRow(), -1);
        QCOMPARE(model.target(), tree.photos);

        // Entering a folder drops the selection made in its parent, so the target is the folder
        // now open.
        model.activate(pickerRow(model, "Trips"));
        QCOMPARE(model.folder(), tree.photos + "/Trips");
        QVERIFY(model.canShare());
        QCOMPARE(model.target(), tree.photos + "/Trips");
        model.activate(pickerRow(model, "2024"));
        // Photos/Trips/2024 has no entries, yet it can still be the target: a folder may be shared
        // before files are put in it.
        QCOMPARE(pickerRows(model), QStringList());
        QCOMPARE(model.emptyText(), QStringLiteral("This folder is empty."));
        QCOMPARE(model.target(), tree.photos + "/Trips/2024");

        // Going up selects the folder just left, which is then the one shared.
        model.goUp();
        QCOMPARE(model.folder(), tree.photos + "/Trips");
        QCOMPARE(model.target(), tree.photos + "/Trips/2024");
        // Trips holds the single row 2024, so the selection is already at the top. Moving up from
        // there keeps it instead of dropping to -1.
        model.moveSelection(-1);
        QCOMPARE(model.target(), tree.photos + "/Trips/2024");
        model.select(-1);
        QCOMPARE(model.target(), tree.photos + "/Trips");
    }

    // Never the home folder ready to be shared whole: beside the folder shared last, else the system's
    // pictures or documents folder selected among its neighbours, and home only when neither exists.
    void pickerStartsBesideTheLastSharedFolder_data() {
        // Paths in this table are relative to the temporary tree, and "<home>" marks the real home
        // folder. `opens` is the folder listed and `target` the one the button would share; they
        // differ when a subfolder is preselected.
        QTest::addColumn<QString>("lastShared");
        QTest::addColumn<QStringList>("named"); // the system's pictures and documents folders
        QTest::addColumn<QString>("opens");
        QTest::addColumn<QString>("target");
        // The first named folder that exists wins. Its parent is opened with the folder selected,
        // so Photos is listed and Photos/Trips is the target.
        QTest::newRow("nothing shared, pictures named")
            << "" << QStringList{"Photos/Trips", "Documents"} << "Photos"
            << "Photos/Trips";
        // The tree has no Pictures folder, so the second name is used. "." stands for the tree's
        // root, the parent of Documents.
        QTest::newRow("pictures gone, documents named") << "" << QStringList{"Pictures", "Documents"} << "."
                                                        << "Documents";
        // A system may report no such folders. Empty names are passed over and home is what
        // remains.
        QTest::newRow("nothing named") << "" << QStringList{"", ""} << "<home>"
                                       << "<home>";
        // Desktop settings can point the pictures folder at home itself. Such an entry doesn't
        // count; treated like the others it would open home's parent with home preselected.
        QTest::newRow("named as home itself") << "" << QStringList{"<home>", "<home>"} << "<home>"
                                              << "<home>";
        // The last shared folder takes precedence over the named ones. Its parent opens with
        // nothing selected, so the target is Photos and not Photos/Trips, which is shared already.
        QTest::newRow("shared before") << "Photos/Trips" << QStringList{"Documents"} << "Photos"
                                       << "Photos";
        // Gone/Away has the parent Gone, which doesn't exist either, and no folders are named, so
        // the start falls through to home.
        QTest::newRow("its parent is gone") << "Gone/Away" << QStringList{} << "<home>"
                                            << "<home>";
    }
    void pickerStartsBesideTheLastSharedFolder() {
        QFETCH(QString, lastShared);
        QFETCH(QStringList, named);
        QFETCH(QString, opens);
        QFETCH(QString, target);
        PickerTree tree;
        // Turns a table entry into an absolute path. cleanPath removes the "/." left by "." so
        // that the strings compare equal. An empty entry stays empty; resolved against the tree it
        // would look as if the tree's root had been shared.
        const auto place = [&](const QString &relative) {
            if (relative == "<home>")
                return QDir::cleanPath(QDir::homePath());
            return relative.isEmpty() ? QString() : QDir::cleanPath(tree.dir.filePath(relative));
        };
        FolderPickerModel model;
        QStringList folders;
        for (const QString &folder : named)
            folders.append(place(folder));
        // Has to come before start(), which chooses among these folders. Setting them also keeps
        // the machine's own pictures and documents folders out of the result.
        model.setNamedFolders(folders);
        model.start(place(lastShared));
        QCOMPARE(model.folder(), place(opens));
        QCOMPARE(model.target(), place(target));
        QVERIFY(model.canShare());
    }

    // Sharing a home folder, or one that holds hidden folders, is asked first, naming what is at stake.
    void pickerAsksBeforeSharingHomeOrHiddenFolders() {
        PickerTree tree;
        // With .thumbnails from the fixture Photos now holds four hidden folders. Sorted they are
        // .cache, .git, .thumbnails and .venv: the question names the first three and "…" stands
        // for the fourth.
        QDir().mkpath(tree.dir.filePath("Photos/.git"));
        QDir().mkpath(tree.dir.filePath("Photos/.venv"));
        QDir().mkpath(tree.dir.filePath("Photos/.cache"));
        QCOMPARE(
            FolderPickerModel::shareQuestionFor(tree.photos),
            QStringLiteral("Photos holds hidden folders (.cache, .git, .thumbnails, …), where programs keep "
                           "settings and keys. Sharing it offers what they hold too."));
        // An empty string means there is nothing to ask and sharing can go ahead directly.
        QCOMPARE(FolderPickerModel::shareQuestionFor(tree.dir.filePath("Documents")), QString());
        // Homes are only read here, never written to.
        const QString home = QDir::homePath();
        // The real home may hold hidden folders of its own, which differ by machine, so the check
        // covers just the start of the question.
        const QString asked = FolderPickerModel::shareQuestionFor(home);
        QVERIFY2(
            asked.startsWith(QDir(home).dirName() +
                             " is a home folder. Sharing it offers everything in it to your paired devices"),
            qPrintable(asked));
        // The path doesn't exist, the process number making a clash unlikely. It is taken for a
        // home folder by its place below /home, and with no hidden folders to mention the question
        // ends after one sentence.
        QCOMPARE(FolderPickerModel::shareQuestionFor("/home/nobody-here-" +
                                                     QString::number(QCoreApplication::applicationPid())),
                 "nobody-here-" + QString::number(QCoreApplication::applicationPid()) +
                     " is a home folder. Sharing it offers everything in it to your paired devices.");
        // The root of the file system gets the home wording as well. It has no last path
        // component, so the check doesn't look at the name in front.
        QVERIFY(FolderPickerModel::shareQuestionFor("/").contains(" is a home folder."));

        // The question follows the target: a subfolder without hidden ones asks nothing.
        FolderPickerModel model;
        // Photos still has its hidden folders here, while Private has none. The question therefore
        // has to be worked out anew when the selection changes.
        QVERIFY(model.open(tree.photos));
        QVERIFY(!model.shareQuestion().isEmpty());
        model.select(pickerRow(model, "Private"));
        QCOMPARE(model.shareQuestion(), QString());
    }

    // The download location's picker opens in the folder in use, or at home when it is gone.
    void pickerStartsInTheChosenFolder_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("opens");
        QTest::newRow("nothing chosen") << ""
                                        << "<home>";
        // Unlike start(), which opens the parent of the last shared folder, startIn() opens the
        // chosen folder itself.
        QTest::newRow("chosen before") << "Photos/Trips"
                                       << "Photos/Trips";
        QTest::newRow("gone since") << "Gone/Away"
                                    << "<home>";
    }
    void pickerStartsInTheChosenFolder() {
        QFETCH(QString, chosen);
        QFETCH(QString, opens);
        PickerTree tree;
        FolderPickerModel model;
        // An empty choice is passed on as empty. Joined to the tree's path it would name the
        // tree's root, a folder that exists, and the fall back to home would go untested.
        model.startIn(chosen.isEmpty() ? QString() : tree.dir.filePath(chosen));
        QCOMPARE(model.folder(),
                 opens == "<home>" ? QDir::cleanPath(QDir::homePath()) : tree.dir.filePath(opens));
        // Falling back to home is silent: the error line answers a typed path, and here nobody
        // typed one.
        QCOMPARE(model.pathError(), QString());
    }

    // The temporary tree has a different path in each run, so "%1" holds its place in the table
    // and is filled in by the test.
    void pickerTypedPath_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("opens"); // relative to the tree; empty when refused
        QTest::addColumn<QString>("error"); // with %1 for the tree
        QTest::newRow("absolute") << "%1/Documents"
                                  << "Documents"
                                  << "";
        // Blanks come along easily when a path is pasted, so they are trimmed at both ends before
        // the path is looked up.
        QTest::newRow("blanks around") << "  %1/Photos/Trips  "
                                       << "Photos/Trips"
                                       << "";
        // Relative paths start from the folder open in the picker, Photos here, and not from the
        // working directory of the process.
        QTest::newRow("relative to the open folder") << "Trips/2024"
                                                     << "Photos/Trips/2024"
                                                     << "";
        // From Photos, "../Documents" resolves to the tree's Documents. The folder reported is the
        // cleaned path, with no ".." left in it.
        QTest::newRow("relative, upwards") << "../Documents"
                                           << "Documents"
                                           << "";
        QTest::newRow("missing") << "%1/Photos/Nope"
                                 << ""
                                 << "There is no folder at %1/Photos/Nope.";
        // The path exists, so saying there is no folder there would puzzle the user. A file gets a
        // message of its own.
        QTest::newRow("a file") << "%1/notes.txt"
                                << ""
                                << "%1/notes.txt is a file, not a folder.";
        // After trimming nothing is left. Resolved as a relative path that would mean the folder
        // already open, so it is refused with a hint instead.
        QTest::newRow("nothing typed") << "   "
                                       << ""
                                       << "Type the path of a folder.";
    }
    void pickerTypedPath() {
        QFETCH(QString, typed);
        QFETCH(QString, opens);
        QFETCH(QString, error);
        PickerTree tree;
        FolderPickerModel model;
        QVERIFY(model.open(tree.photos));
        // The selection gives both outcomes something to show: a path that opens must drop it, and
        // a refused one must leave it.
        model.select(pickerRow(model, "Private"));
        const QString root = tree.dir.path();
        // QString::arg prints a warning when the text has no place marker, so rows without "%1"
        // skip it. The expected error is handled the same way below.
        const bool went = model.goTo(typed.contains("%1") ? typed.arg(root) : typed);
        QCOMPARE(went, !opens.isEmpty());
        if (went) {
            QCOMPARE(model.folder(), tree.dir.filePath(opens));
            // The target equals the opened folder, which shows that the selection of Private
            // didn't survive the move.
            QCOMPARE(model.target(), tree.dir.filePath(opens));
            QCOMPARE(model.pathError(), QString());
        } else {
            // A refused path changes nothing but says why.
            QCOMPARE(model.pathError(), error.contains("%1") ? error.arg(root) : error);
            QCOMPARE(model.folder(), tree.photos);
            QCOMPARE(model.target(), tree.photos + "/Private");
        }
    }

    // Shells expand "~" but the file system doesn't, so the picker has to do it. The real home
    // folder is opened for reading and nothing is written there.
    void pickerHomeShorthand() {
        FolderPickerModel model;
        QVERIFY(model.goTo("~"));
        QCOMPARE(model.folder(), QDir::cleanPath(QDir::homePath()));
    }

    // The line under the state never says files are shared while sharing is off.
    void summaryLine_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("hosting");
        QTest::addColumn<QString>("line");
        // Two choices meet in this line: the noun is singular for exactly 1 file, so 0 and 3 read
        // "files", and the ending is "shared" while hosting and "ready to share" otherwise.
        QTest::newRow("none, off") << 0 << false << "Desk · 0 files ready to share";
        QTest::newRow("one, off") << 1 << false << "Desk · 1 file ready to share";
        QTest::newRow("three, off") << 3 << false << "Desk · 3 files ready to share";
        QTest::newRow("one, on") << 1 << true << "Desk · 1 file shared";
        QTest::newRow("three, on") << 3 << true << "Desk · 3 files shared";
    }
    void summaryLine() {
        QFETCH(int, files);
        QFETCH(bool, hosting);
        QFETCH(QString, line);
        QCOMPARE(HostDashboardModel::summaryFor(QStringLiteral("Desk"), files, hosting), line);
    }

    // A folder added while sharing is off comes with the offer to start sharing; while on, with nothing.
    void addingAFolderOffersToStartSharingWhileOff_data() {
        QTest::addColumn<bool>("hosting");
        QTest::newRow("sharing off") << false;
        QTest::newRow("sharing on") << true;
    }
    void addingAFolderOffersToStartSharingWhileOff() {
        QFETCH(bool, hosting);
        Host host;
        // Sharing starts before the model is attached, so the model has to take the current state
        // over in setAppState and can't count on seeing the change.
        if (hosting)
            runTask(host.state->startHosting());
        HostDashboardModel model;
        model.setAppState(host.state.get());
        QSignalSpy offered(&model, &HostDashboardModel::startOffered);
        model.addFolder(host.folder("Holidays", 3));
        // The folder being in the index shows that the work got that far, but the offer may still
        // be on its way.
        QVERIFY(settles([&] { return host.state->fileIndex()->folders().size() == 1; }));
        // Lets pending events run once before the spy is read. Without it an offer made while
        // sharing is on could arrive after the check that there is none.
        QTest::qWait(0);
        if (hosting) {
            QVERIFY(offered.isEmpty());
            return;
        }
        QCOMPARE(offered.size(), 1);
        // The signal carries the finished sentence, built from the label the folder was given.
        QCOMPARE(offered.first().first().toString(), QStringLiteral("Holidays added. Sharing is off."));
        // Switching on afterwards brings the folder along: the three files added while sharing was
        // off are counted as shared without being added again.
        model.setHosting(true);
        QVERIFY(settles([&] { return host.state->isHosting(); }));
        QCOMPARE(model.summaryLine(), QStringLiteral("My Device · 3 files shared"));
    }

    // The offer to start sharing goes away once sharing is on, however it was switched on; its action
    // starts sharing.
    void startOfferLeavesOnceSharing_data() {
        QTest::addColumn<bool>("byTheAction");
        QTest::newRow("the switch") << false;
        QTest::newRow("the action") << true;
    }
    void startOfferLeavesOnceSharing() {
        QFETCH(bool, byTheAction);
        Host host;
        OrvaneSnackbarQueue messages;
        HostDashboardModel model;
        model.setAppState(host.state.get());
        // With a queue set, the offer appears as a message with an action button; the test before
        // this one watches the bare signal.
        model.setMessages(&messages);
        model.addFolder(host.folder("Holiday", 1));
        QTRY_VERIFY(messages.showing());
        QCOMPARE(messages.text(), QStringLiteral("Holiday added. Sharing is off."));
        QCOMPARE(messages.actionLabel(), QStringLiteral("Start sharing"));
        // Both ways end in the same state. The message has to follow the state of sharing itself,
        // since with the switch nobody touches the message.
        if (byTheAction)
            messages.triggerAction();
        else
            model.setHosting(true);
        QVERIFY(settles([&] { return host.state->isHosting(); }));
        // Waited for separately, because the message may leave a little after the state reports
        // that sharing is on.
        QTRY_VERIFY(!messages.showing());
    }

    // The New PIN question counts the devices paired by now: a pairing is announced to the dialog.
    void newPinWarningFollowsPairings() {
        Host host;
        runTask(host.state->startHosting());
        HostDashboardModel model;
        model.setAppState(host.state.get());
        // With no device paired the warning speaks just of the PIN, as nobody has to pair again.
        QCOMPARE(model.newPinWarning(),
                 QStringLiteral("No device is paired with this one yet. The PIN shown now stops working."));
        QSignalSpy changed(&model, &HostDashboardModel::changed);
        // The request is built by hand and given to the server object directly, so no connection
        // is opened. The path comes from the route table, which keeps the test free of literal
        // addresses.
        HostRequest pair;
        pair.method = "POST";
        pair.target = testWire::path(protocol::RouteId::pair);
        pair.body =
            QJsonDocument(
                QJsonObject{{"pin", host.state->pin()}, {"deviceId", "0a1b2c3d"}, {"deviceName", "Pixel"}})
                .toJson(QJsonDocument::Compact);
        QCOMPARE(runTask(host.state->hostServer()->respond(pair)).status, 200);
        // The signal matters as much as the text: an open dialog reads the warning again when it
        // is told of a change.
        QTRY_VERIFY(changed.count() > 0);
        QCOMPARE(model.newPinWarning(),
                 QStringLiteral("The device paired with this one will have to pair again with the new PIN. "
                                "The PIN shown now stops working."));
    }

    // The Share tab lists who holds access, from the tokens: name, pairing, last use and files fetched.
    // "Remove" takes one device's access and leaves the others'; a file deleted from another device is
    // told on the host and kept in the history as a deletion.
    void pairedDevicesAreListedAndRemovedOneByOne() {
        Host host;
        host.share(host.folder("Photos", 2));
        runTask(host.state->startHosting());
        // The last use of a device is written after a delay. A short one lets the check at the end
        // of the test see the stored record within its 5 seconds.
        host.state->pairedDevices()->setWriteDelay(std::chrono::milliseconds(50));
        HostServer *server = host.state->hostServer();
        const QDateTime pairedAt(QDate(2026, 12, 30), QTime(9, 7));
        const QDateTime fetchedAt(QDate(2026, 12, 31), QTime(18, 45));
        QDateTime now = pairedAt;
        // The server reads the time through this reference, so assigning `now` moves its clock.
        // The dates in the expected texts are exact for that reason.
        server->setClock([&now] { return now; });
        HostDashboardModel model;
        OrvaneSnackbarQueue messages;
        model.setMessages(&messages);
        model.setAppState(host.state.get());
        QVERIFY(model.pairedDevices().isEmpty());

        // Pairs a device and returns its token. A refused request has no token in its answer and
        // yields an empty string, which the check after the two pairings catches.
        const auto pair = [&](const char *id, const char *name) {
            HostRequest request;
            request.method = "POST";
            request.target = testWire::path(protocol::RouteId::pair);
            request.body =
                QJsonDocument(QJsonObject{{"pin", host.state->pin()}, {"deviceId", id}, {"deviceName", name}})
                    .toJson(QJsonDocument::Compact);
            const HostAnswer answer = runTask(server->respond(request));
            return QJsonDocument::fromJson(answer.body).object().value("token").toString();
        };
        // Sends a request as the device that holds the token and returns the bare status, so one
        // line can show whether access is granted.
        const auto ask = [&](const QByteArray &method, const QByteArray &target, const QString &token) {
            HostRequest request;
            request.method = method;
            request.target = target;
            request.authorization = "Bearer " + token.toUtf8();
            return runTask(server->respond(request)).status;
        };
        const QString pixel = pair("0a1b2c3d", "Pixel");
        const QString laptop = pair("99887766", "Work Laptop");
        QVERIFY(!pixel.isEmpty() && !laptop.isEmpty());
        // Joins name and detail text, so one comparison covers the order of the devices and what
        // is said about each.
        const auto rows = [&] {
            QStringList out;
            for (const QVariant &row : model.pairedDevices())
                out.append(row.toMap().value("name").toString() + " | " +
                           row.toMap().value("detail").toString());
            return out;
        };
        QCOMPARE(rows(),
                 (QStringList{
                     "Pixel | Paired 2026-12-30 09:07 · not seen since pairing · 0 files fetched",
                     "Work Laptop | Paired 2026-12-30 09:07 · not seen since pairing · 0 files fetched"}));

        // Moves the clock a day ahead of the requests, so the time last seen differs from the
        // pairing time.
        now = fetchedAt;
        // The list is a copy. files[1] is deleted further down, and its name is still needed for
        // the expected messages.
        const QList<SharedFile> files = host.state->fileIndex()->files();
        QSignalSpy devicesChanged(&model, &HostDashboardModel::devicesChanged);
        // Listing the files marks the device as seen but doesn't count as a fetch. HEAD and GET
        // for files[0] count once together, hence "1 file fetched" after three requests.
        QCOMPARE(ask("GET", testWire::path(protocol::RouteId::files), laptop), 200);
        QCOMPARE(ask("HEAD", testWire::path(protocol::RouteId::download) + files[0].id.toUtf8(), laptop),
                 200);
        QCOMPARE(ask("GET", testWire::path(protocol::RouteId::download) + files[0].id.toUtf8(), laptop), 200);
        QVERIFY(!devicesChanged.isEmpty());
        // The laptop was second after pairing and comes first now that it has been used: devices
        // seen lately lead the list.
        QCOMPARE(rows().first(),
                 QStringLiteral(
                     "Work Laptop | Paired 2026-12-30 09:07 · last seen 2026-12-31 18:45 · 1 file fetched"));

        // The row carries the identifier the device sent when pairing. removeDevice takes that and
        // not the token, which stays out of the screen's data.
        const QString laptopId = model.pairedDevices().first().toMap().value("id").toString();
        QCOMPARE(laptopId, QStringLiteral("99887766"));
        model.removeDevice(laptopId);
        QVERIFY(settles([&] { return model.pairedDevices().size() == 1; }));
        QCOMPARE(messages.text(), QStringLiteral("Work Laptop removed. It can pair again with the PIN."));
        // The laptop's token is refused from the next request on, while Pixel's still works. This
        // listing and the deletion below are the first uses by Pixel, which the stored "seen"
        // entry at the end depends on.
        QCOMPARE(ask("GET", testWire::path(protocol::RouteId::files), laptop), 401);
        QCOMPARE(ask("GET", testWire::path(protocol::RouteId::files), pixel), 200);
        // One of two devices is left, so the warning is back to the singular. It counts current
        // tokens and not past pairings.
        QCOMPARE(model.newPinWarning(),
                 QStringLiteral("The device paired with this one will have to pair again with the new PIN. "
                                "The PIN shown now stops working."));

        // Pixel deletes a file: a message on the host, and a deletion in the history.
        QSignalSpy activity(host.state.get(), &AppState::hostActivity);
        // files[1] is one nobody has fetched, so the history's two rows stay distinct: the
        // laptop's download of files[0] and this deletion.
        QCOMPARE(ask("POST", testWire::path(protocol::RouteId::deleteFile) + files[1].id.toUtf8(), pixel),
                 200);
        QCOMPARE(activity.size(), 1);
        QCOMPARE(activity.first().first().toString(), QStringLiteral("Pixel deleted ") + files[1].name);
        ShareHistoryModel history;
        history.setAppState(host.state.get());
        // HEAD and GET left a single row for the download, and the deletion adds the second.
        QCOMPARE(history.rowCount(), 2);
        const QModelIndex newest = history.index(0);
        QCOMPARE(newest.data(ShareHistoryModel::TitleRole).toString(), files[1].name);
        // Just the beginning is compared: who did it and when. The text may go on after the time.
        QVERIFY2(newest.data(ShareHistoryModel::SubtitleRole)
                     .toString()
                     .startsWith("deleted by Pixel · 2026-12-31 18:45"),
                 qPrintable(newest.data(ShareHistoryModel::SubtitleRole).toString()));
        QCOMPARE(newest.data(ShareHistoryModel::IconRole).toString(), QStringLiteral("delete"));
        // The older row keeps the upload icon; what sets a deletion apart is the icon as well as
        // the wording.
        QCOMPARE(history.index(1).data(ShareHistoryModel::IconRole).toString(),
                 QStringLiteral("upload_file"));

        // The use noted is written, with the tokens, where they are kept.
        QVERIFY(settles([&] {
            return host.state->settings()->issuedTokenRecords().value(pixel).toObject().contains("seen");
        }));
    }

    // The sharing side hears about pairings and downloads as they happen: a short message, and on the
    // desktop too while the window is out of sight. Names come from the other device and stay plain text.
    void hostActivityIsReported() {
        // Sharing is not switched on in this test: the server's respond() is called directly and
        // answers all the same. Activity reports depend on the requests and not on an open port.
        Host host;
        host.share(host.folder("Photos", 3));
        HostServer *server = host.state->hostServer();
        QSignalSpy activity(host.state.get(), &AppState::hostActivity);

        // With the window in view the message inside it is enough, so the pairing must leave the
        // notifier's list empty.
        host.windowShown = true;
        HostRequest pair;
        pair.method = "POST";
        pair.target = testWire::path(protocol::RouteId::pair);
        // The name tries to pass for markup and for a second line. The line break becomes a space,
        // while the tags stay as plain characters; escaping is left to the place that shows them.
        pair.body = QJsonDocument(QJsonObject{{"pin", host.state->pin()},
                                              {"deviceId", "0a1b2c3d"},
                                              {"deviceName", "<b>Pixel</b>\nfake line"}})
                        .toJson(QJsonDocument::Compact);
        const HostAnswer paired = runTask(server->respond(pair));
        QCOMPARE(paired.status, 200);
        const QString token = QJsonDocument::fromJson(paired.body).object().value("token").toString();
        QCOMPARE(activity.size(), 1);
        // takeFirst also empties the spy, so the counts that follow start from zero.
        QCOMPARE(activity.takeFirst().first().toString(), QStringLiteral("<b>Pixel</b> fake line paired"));
        QVERIFY(host.notifier->shown.isEmpty());

        // Repeated requests for one file (HEAD, then ranges) are one download. Further files fetched in
        // the same burst are told together once the device pauses.
        host.windowShown = false;
        const QList<SharedFile> files = host.state->fileIndex()->files();
        QCOMPARE(files.size(), 3);
        // Returns nothing because QCOMPARE leaves the enclosing function with a bare return. A
        // failure inside ends this lambda and is recorded, while the test itself goes on.
        auto fetch = [&](const QByteArray &method, const SharedFile &file) {
            HostRequest request;
            request.method = method;
            request.target = testWire::path(protocol::RouteId::download) + file.id.toUtf8();
            request.authorization = "Bearer " + token.toUtf8();
            QCOMPARE(runTask(server->respond(request)).status, 200);
        };
        // Three requests for files[0] give one message, sent at the first of them without waiting
        // to see whether more follow.
        fetch("HEAD", files[0]);
        fetch("GET", files[0]);
        fetch("GET", files[0]);
        QCOMPARE(activity.size(), 1);
        const QString first = QStringLiteral("<b>Pixel</b> fake line downloaded ") + files[0].name;
        QCOMPARE(activity.takeFirst().first().toString(), first);
        // Later files in the burst are held back, so the spy is still empty after them. files[1]
        // is fetched twice but counted once: three requests, "2 more files".
        fetch("GET", files[1]);
        fetch("GET", files[2]);
        fetch("GET", files[1]);
        QCOMPARE(activity.size(), 0);
        // Waits out the quiet span of 3 seconds that Host sets; the summary is sent once no
        // further fetch arrives in that time.
        QVERIFY(activity.wait(5000));
        const QString rest = QStringLiteral("<b>Pixel</b> fake line downloaded 2 more files");
        QCOMPARE(activity.takeFirst().first().toString(), rest);
        // The whole list is compared: the two download messages, and no entry for the pairing,
        // which took place with the window in view.
        QCOMPARE(host.notifier->shown,
                 (QList<std::pair<QString, QString>>{{"Sendwick", first}, {"Sendwick", rest}}));

        // After the pause a new download is told at once again.
        host.windowShown = true;
        // files[2] was fetched in the burst. With the log emptied first, fetching it again is told
        // as a new download.
        runTask(host.state->settings()->clearShareLog());
        fetch("GET", files[2]);
        QCOMPARE(activity.size(), 1);
        QCOMPARE(activity.takeFirst().first().toString(),
                 QStringLiteral("<b>Pixel</b> fake line downloaded ") + files[2].name);
        // Still the two from before, as the window was in view for this last download.
        QCOMPARE(host.notifier->shown.size(), 2);
        QCOMPARE(AppState::moreDownloadedMessage("Pixel", 1), QStringLiteral("Pixel downloaded 1 more file"));
    }

    void shownNamesAreOneShortLine_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("plain") << "Pixel"
                               << "Pixel paired";
        // A name of nothing but blanks would leave a sentence without a subject, so a general word
        // takes its place.
        QTest::newRow("blank") << " \t "
                               << "A device paired";
        // The literal is split because a hex escape takes in all hex digits that follow: written
        // together, \x01 would swallow the "e" of "el". The expected text shows that \r and \n in
        // a row become one space and not two.
        QTest::newRow("control characters") << "Pix\x01"
                                               "el\r\nPhone"
                                            << "Pix el Phone paired";
        // U+202E makes the text after it display from right to left, so "gpj.exe" would be seen as
        // "exe.jpg". A space replaces the character.
        QTest::newRow("direction override")
            << QString::fromUtf16(u"Pixel\u202Egpj.exe") << "Pixel gpj.exe paired";
        // The ellipsis counts towards the limit: one character fewer than the limit, then the "…",
        // so a shown name is no longer than shownNameLimit.
        QTest::newRow("long") << QString(200, 'x')
                              << QString(AppState::shownNameLimit - 1, 'x') + QChar(0x2026) + " paired";
    }
    void shownNamesAreOneShortLine() {
        QFETCH(QString, name);
        QFETCH(QString, message);
        QCOMPARE(AppState::pairedMessage(name), message);
    }

    // Over TLS both screens name the code that people compare.
    void pairedMessageCarriesTheCode() {
        // The code is passed as text for the same reason as the PIN: its leading zero has to be
        // shown for the two screens to match.
        QCOMPARE(AppState::pairedMessage(QStringLiteral("Pixel"), QStringLiteral("042917")),
                 QStringLiteral(
                     "Pixel paired · Pairing code 042917 — check that the other screen shows the same"));
    }

    // Notification servers may read the body as markup; the title is plain by the protocol.
    void desktopNotificationEscapesTheBody() {
        const QVariantList args =
            DBusDesktopNotifier::notifyArguments("Sendwick", "<b>Pixel</b> & co downloaded <a href=x>y</a>");
        // The eight arguments are those of the Notify call of the freedesktop notification
        // service. Their order is fixed there, with the title at index 3 and the body at index 4.
        QCOMPARE(args.size(), 8);
        QCOMPARE(args.at(3).toString(), QStringLiteral("Sendwick"));
        QCOMPARE(args.at(4).toString(),
                 QStringLiteral("&lt;b&gt;Pixel&lt;/b&gt; &amp; co downloaded &lt;a href=x&gt;y&lt;/a&gt;"));
    }

    void folderSubtitle_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("excluded");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("nothing excluded") << 12 << 0 << "12 files · /data/Docs";
        QTest::newRow("no files") << 0 << 0 << "0 files · /data/Docs";
        // Exclusions make the line longer, so the path moves to a line of its own. Without them it
        // follows on the same line after the dot.
        QTest::newRow("one exclusion") << 4 << 1 << "4 files · 1 folder excluded\n/data/Docs";
        QTest::newRow("three exclusions") << 2 << 3 << "2 files · 3 folders excluded\n/data/Docs";
        // Like the summary line, one file is one file.
        QTest::newRow("one file") << 1 << 0 << "1 file · /data/Docs";
        QTest::newRow("one file, one exclusion") << 1 << 1 << "1 file · 1 folder excluded\n/data/Docs";
    }
    void folderSubtitle() {
        QFETCH(int, files);
        QFETCH(int, excluded);
        QFETCH(QString, subtitle);
        QCOMPARE(HostDashboardModel::folderSubtitle(files, excluded, "/data/Docs"), subtitle);
    }

    // Counts go by the label and "/": a folder whose label starts like another's keeps its own files.
    void folderTilesCountTheirOwnFilesAndCapTheList() {
        Host host;
        const QString photos = host.folder("Photos", 250);
        // Adds three files in a subfolder of the same root. With "private" excluded, Photos counts
        // 250 files and not 253.
        host.folder("Photos", 3, "private");
        const QString photos2 = host.folder("Photos2", 2);
        const QString empty = host.folder("Empty");
        const QString lower = host.folder("photos", 4); // a label differing only in case
        // The order of these calls is the order of the tiles, so rows 0 to 3 below are Photos,
        // Photos2, Empty and photos.
        host.share(photos, {"private"});
        host.share(photos2);
        host.share(empty);
        host.share(lower);

        HostFolderListModel tiles;
        tiles.setAppState(host.state.get());
        QCOMPARE(tiles.rowCount(), 4);
        const auto role = [&](int row, int r) { return tiles.data(tiles.index(row), r); };
        QCOMPARE(role(0, HostFolderListModel::LabelRole).toString(), QStringLiteral("Photos"));
        QCOMPARE(role(0, HostFolderListModel::FileCountRole).toInt(), 250);
        QCOMPARE(role(0, HostFolderListModel::SubtitleRole).toString(),
                 "250 files · 1 folder excluded\n" + photos);
        QCOMPARE(role(1, HostFolderListModel::FileCountRole).toInt(), 2);
        QCOMPARE(role(2, HostFolderListModel::SubtitleRole).toString(), "0 files · " + empty);
        // "photos" has its own 4 files and none of the 250 in "Photos": labels are compared with
        // regard to case.
        QCOMPARE(role(3, HostFolderListModel::FileCountRole).toInt(), 4);

        HostFolderFilesModel files;
        files.setAppState(host.state.get());
        files.setLabel("Photos");
        // The total covers the folder's files, while the rows stop at the limit. 250 files with 50
        // left over means 200 rows are shown.
        QCOMPARE(files.total(), 250);
        QCOMPARE(files.rowCount(), HostDashboardModel::fileRowLimit);
        QCOMPARE(files.moreText(), QStringLiteral("…and 50 more"));
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::NameRole).toString(),
                 QStringLiteral("file000.txt"));
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::InnerPathRole).toString(),
                 QStringLiteral("file000.txt"));
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::SizeRole).toString(),
                 QStringLiteral("7 B"));

        // One model serves one folder after another: a new label replaces the rows, and the "more"
        // text goes when the files fit under the limit.
        files.setLabel("Photos2");
        QCOMPARE(files.rowCount(), 2);
        QCOMPARE(files.moreText(), QString());
        files.setLabel("photos");
        QCOMPARE(files.rowCount(), 4);
        QCOMPARE(files.data(files.index(3), HostFolderFilesModel::InnerPathRole).toString(),
                 QStringLiteral("file003.txt"));
        files.setLabel("Empty");
        QCOMPARE(files.total(), 0);

        // Stopping a folder drops its tile at once.
        HostDashboardModel dashboard;
        dashboard.setAppState(host.state.get());
        // Folders are removed by path. The tiles belong to another model on the same state, so the
        // change reaches them through the state and not through the dashboard.
        dashboard.removeFolder(photos2);
        QVERIFY(settles([&] { return tiles.rowCount() == 3; }));
    }

    // Two folders of one name, as picked on screen: each gets a tile and a label of its own, and stopping
    // one leaves the other shared.
    void foldersOfOneNameStayApart() {
        Host host;
        // Both paths end in Photos, so both ask for the same label.
        const QString first = host.folder("home/Photos", 3);
        const QString second = host.folder("backup/Photos", 2);
        HostDashboardModel model;
        model.setAppState(host.state.get());
        QSignalSpy offered(&model, &HostDashboardModel::startOffered);
        model.addFolder(first);
        // The second folder is added after the first has finished, which settles which of them
        // gets the plain label.
        QVERIFY(settles([&] { return offered.size() == 1; }));
        model.addFolder(second);
        QVERIFY(settles([&] { return offered.size() == 2; }));
        QCOMPARE(offered.at(0).first().toString(), QStringLiteral("Photos added. Sharing is off."));
        QCOMPARE(offered.at(1).first().toString(), QStringLiteral("Photos (2) added. Sharing is off."));
        model.setHosting(true);
        QVERIFY(settles([&] { return host.state->isHosting(); }));

        HostFolderListModel tiles;
        tiles.setAppState(host.state.get());
        const auto role = [&](int row, int r) { return tiles.data(tiles.index(row), r); };
        QCOMPARE(role(0, HostFolderListModel::LabelRole).toString(), QStringLiteral("Photos"));
        QCOMPARE(role(0, HostFolderListModel::FileCountRole).toInt(), 3);
        QCOMPARE(role(1, HostFolderListModel::LabelRole).toString(), QStringLiteral("Photos (2)"));
        QCOMPARE(role(1, HostFolderListModel::FileCountRole).toInt(), 2);
        // 3 and 2 files make 5. Had the two folders shared one label, their files could not be
        // told apart in the tiles.
        QCOMPARE(model.summaryLine(), QStringLiteral("My Device · 5 files shared"));

        // The path tells the folders apart where their names don't. The first goes, and its 3
        // files leave the total.
        model.removeFolder(first);
        QVERIFY(settles([&] { return tiles.rowCount() == 1; }));
        QCOMPARE(role(0, HostFolderListModel::PathRole).toString(), second);
        QCOMPARE(role(0, HostFolderListModel::FileCountRole).toInt(), 2);
        QCOMPARE(model.summaryLine(), QStringLiteral("My Device · 2 files shared"));
        // What is stored is what is shown, so the next start finds the same labels.
        const QList<MonitoredFolder> stored = host.state->settings()->monitoredFolders();
        QCOMPARE(stored.size(), 1);
        // The remaining folder keeps "Photos (2)" although "Photos" is free again: a label, once
        // given, isn't reassigned when another folder goes.
        QCOMPARE(stored.first().label, QStringLiteral("Photos (2)"));
    }

    // Files copied into a shared folder reach the tile and its list together, in a few updates rather
    // than one per file.
    void tilesFollowFilesCopiedIn() {
        Host host;
        const QString photos = host.folder("Photos", 2);
        host.share(photos);
        HostFolderListModel tiles;
        tiles.setAppState(host.state.get());
        HostFolderFilesModel files;
        files.setAppState(host.state.get());
        files.setLabel("Photos");
        QCOMPARE(files.total(), 2);
        // Set up after the folder was shared, so it counts the changes caused by the new files
        // alone.
        QSignalSpy changed(host.state.get(), &AppState::sharingChanged);

        for (int i = 0; i < 400; ++i) {
            QFile f(QStringLiteral("%1/a%2.jpg").arg(photos).arg(i, 3, 10, QLatin1Char('0')));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // The 2 files from the start and the 400 copied in. Nothing in the test asks for a rescan;
        // the state has to notice the files by itself.
        QVERIFY(settles([&] { return files.total() == 402; }));
        QCOMPARE(tiles.data(tiles.index(0), HostFolderListModel::FileCountRole).toInt(), 402);
        QCOMPARE(files.rowCount(), HostDashboardModel::fileRowLimit);
        // "a000.jpg" sorts ahead of "file000.txt", so the new files have taken their place in the
        // order and were not appended. With 200 rows shown, 202 of the 402 remain.
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::NameRole).toString(),
                 QStringLiteral("a000.jpg"));
        QCOMPARE(files.moreText(), QStringLiteral("…and 202 more"));
        // One update per file would make 400 signals. The limit of five leaves room for the copy
        // to be picked up in several batches on a slow machine.
        QVERIFY2(changed.count() <= 5, qPrintable(QString::number(changed.count())));
    }

    // The inner path is relative to the shared folder and doesn't repeat its label, so the user
    // sees where below Docs the file lies.
    void filesBelowSubfoldersShowTheirInnerPath() {
        Host host;
        const QString docs = host.folder("Docs", 1, "2024/march");
        host.share(docs);
        HostFolderFilesModel files;
        files.setAppState(host.state.get());
        files.setLabel("Docs");
        QCOMPARE(files.rowCount(), 1);
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::InnerPathRole).toString(),
                 QStringLiteral("2024/march/file000.txt"));
    }

    void pickedFolderIsSharedUnderItsLastComponent() {
        Host host;
        const QString holidays = host.folder("Holidays", 2);
        HostDashboardModel model;
        model.setAppState(host.state.get());
        model.addFolder(QString()); // cancelled picker
        model.addFolder(holidays);
        // An empty path must add nothing. The folder count of 1, with the picked folder first in
        // the list, shows that the call before left no entry.
        QVERIFY(settles([&] { return host.state->fileIndex()->folders().size() == 1; }));
        const MonitoredFolder added = host.state->fileIndex()->folders().first();
        QCOMPARE(added.path, holidays);
        QCOMPARE(added.label, QStringLiteral("Holidays"));
        QVERIFY(added.excludedSubdirs.isEmpty());
    }

    // In this table "My Device", the name held at the start, stands for a refused entry; the test
    // works out the expected return value from it.
    void deviceNameIsTrimmedAndBlanksChangeNothing_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain") << "Dana's Laptop"
                               << "Dana's Laptop";
        QTest::newRow("blanks around") << "  Study PC \t"
                                       << "Study PC";
        QTest::newRow("blanks only") << "   "
                                     << "My Device";
        QTest::newRow("empty") << ""
                               << "My Device";
    }
    void deviceNameIsTrimmedAndBlanksChangeNothing() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        Host host;
        HostDashboardModel model;
        model.setAppState(host.state.get());
        const bool accepted = model.saveDeviceName(typed);
        QCOMPARE(accepted, stored != QLatin1String("My Device"));
        // For an accepted name this waits for the store. For a refused one it holds from the
        // start, and the checks show that the old name is still in place.
        QVERIFY(settles([&] { return host.state->deviceName() == stored; }));
        QCOMPARE(model.deviceName(), stored);
    }

    // The rows are 0 for no limit, then 7, 30, 90 and 365 days. A stored 30 therefore checks row 2
    // and 365 checks row 4.
    void ageLimitDialogChecksTheStoredChoice_data() {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("checkedRow"); // -1: none
        QTest::newRow("no limit") << 0 << 0;
        QTest::newRow("a month") << 30 << 2;
        QTest::newRow("a year") << 365 << 4;
        // 14 days is a value the dialog doesn't offer. No row is checked then; marking the nearest
        // would claim a limit that isn't set.
        QTest::newRow("no matching row") << 14 << -1;
    }
    void ageLimitDialogChecksTheStoredChoice() {
        QFETCH(int, stored);
        QFETCH(int, checkedRow);
        Host host;
        HostDashboardModel model;
        model.setAppState(host.state.get());
        // The argument is a number of days and not a row of the dialog.
        model.chooseMaxAge(stored);
        QVERIFY(settles([&] { return host.state->shareMaxAgeDays() == stored; }));
        const QVariantList choices = model.ageChoices();
        QStringList labels;
        for (int i = 0; i < choices.size(); ++i) {
            const auto row = choices[i].toMap();
            labels << row["label"].toString();
            // Compared for each row, so a second checked row would fail as well as a wrong one.
            QCOMPARE(row["checked"].toBool(), i == checkedRow);
        }
        QCOMPARE(labels,
                 QStringList({"All files", "Last 7 days", "Last 30 days", "Last 90 days", "Last year"}));
    }

    // A change reaches the screens that show it and leaves the others as they are: a list rebuilt for
    // nothing loses its scroll position, and a sheet re-read for nothing flickers.
    void screensFollowOnlyWhatTheyShow_data() {
        // The four flags name the screens that must react to the change. A false is as binding as
        // a true: that screen must stay silent.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("dashboard");
        QTest::addColumn<bool>("history");
        QTest::addColumn<bool>("relaySheet");
        QTest::addColumn<bool>("downloadSheet");
        QTest::newRow("download folder") << "download folder" << false << false << false << true;
        QTest::newRow("launch at sign-in") << "launch at sign-in" << true << false << false << false;
        QTest::newRow("device name") << "device name" << true << false << false << false;
        QTest::newRow("internet access")
            << "internet access" << true << false << true << false; // the card shows the relay line
        QTest::newRow("shared folder") << "shared folder" << true << true << false << false;
    }
    void screensFollowOnlyWhatTheyShow() {
        QFETCH(QString, change);
        QFETCH(bool, dashboard);
        QFETCH(bool, history);
        QFETCH(bool, relaySheet);
        QFETCH(bool, downloadSheet);
        Host host;
        // The models are attached before the spies exist, so the signals of their first filling
        // aren't counted as reactions.
        HostDashboardModel dash;
        dash.setAppState(host.state.get());
        ShareHistoryModel shares;
        shares.setAppState(host.state.get());
        RelaySettingsModel relay;
        relay.setAppState(host.state.get());
        DownloadSettingsModel downloads;
        downloads.setAppState(host.state.get());
        QSignalSpy dashChanged(&dash, &HostDashboardModel::changed);
        // The history is a list, so its rebuilding shows as a model reset; the other three have a
        // signal of their own.
        QSignalSpy historyReset(&shares, &QAbstractItemModel::modelReset);
        QSignalSpy relayChanged(&relay, &RelaySettingsModel::changed);
        QSignalSpy downloadsChanged(&downloads, &DownloadSettingsModel::changed);

        // A new row in the table needs its own branch here, since text that matches none ends up
        // sharing a folder. runTask returns with the operation finished, and the spies are then
        // read without further waiting.
        if (change == "download folder")
            runTask(host.state->setDownloadDir(host.dir.filePath("received")));
        else if (change == "launch at sign-in")
            runTask(host.state->setLaunchOnBoot(true));
        else if (change == "device name")
            runTask(host.state->setDeviceName(QStringLiteral("Den")));
        else if (change == "internet access")
            runTask(host.state->setHostInternetEnabled(true));
        else
            host.share(host.folder("Photos", 1));

        QCOMPARE(!dashChanged.isEmpty(), dashboard);
        QCOMPARE(!historyReset.isEmpty(), history);
        QCOMPARE(!relayChanged.isEmpty(), relaySheet);
        QCOMPARE(!downloadsChanged.isEmpty(), downloadSheet);
    }

    // Choosing the limit already set still goes through the state (which stores it and rescans).
    void choosingTheSameAgeLimitStillRescans() {
        Host host;
        host.share(host.folder("Docs", 1));
        HostDashboardModel model;
        model.setAppState(host.state.get());
        // Created after the folder was shared, so the signal waited for can't stem from that.
        QSignalSpy changed(host.state.get(), &AppState::sharingChanged);
        // 0 means no limit, which is what a fresh state holds. Nothing differs afterwards, so the
        // signal is the evidence that the call wasn't cut short.
        model.chooseMaxAge(0);
        QVERIFY(settles([&] { return !changed.isEmpty(); }));
    }

    void settingsMenuOrder() {
        QStringList labels;
        QStringList keys;
        QList<int> items;
        QList<bool> dividers;
        // Label, key, item and divider are gathered in step, so an entry that moves or carries
        // another entry's number fails in the matching position.
        for (const auto &entry : HostDashboardModel::menuItems()) {
            const auto map = entry.toMap();
            labels << map["label"].toString();
            keys << map["key"].toString();
            items << map["item"].toInt();
            dividers << map["dividerBefore"].toBool();
        }
        QCOMPARE(labels, QStringList({"Sharing history", "Only share recent files", "Internet access",
                                      "Appearance", "Device name", "Check for updates"}));
        QCOMPARE(keys,
                 QStringList({"History", "MaxAge", "Internet", "Appearance", "DeviceName", "CheckUpdates"}));
        QCOMPARE(items, (QList<int>{HostMenu::History, HostMenu::MaxAge, HostMenu::Internet,
                                    HostMenu::Appearance, HostMenu::DeviceName, HostMenu::CheckUpdates}));
        // One divider, ahead of the last entry, sets the update check apart from the settings.
        QCOMPARE(dividers, QList<bool>({false, false, false, false, false, true}));
    }

    // ---- Exclusions ----

    void exclusionTicks_data() {
        // Exclusions are paths relative to the shared folder. A ticked folder covers what lies
        // below it, so a saved list holds the topmost ticks alone.
        QTest::addColumn<QStringList>("initial");
        QTest::addColumn<QStringList>("toggles");
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<QStringList>("tickedDisabled"); // rows ticked through an ancestor
        // "a/b" was ticked by itself. Ticking "a" covers it, so the saved list shrinks to "a"
        // while the rows a/b and a/b/c show as ticked and can't be changed.
        QTest::newRow("ticking a folder replaces its subfolders' ticks")
            << QStringList{"a/b"} << QStringList{"a"} << QStringList{"a"} << QStringList{"a/b", "a/b/c"};
        // The earlier tick on "a/b" was given up when "a" was ticked. Unticking "a" leaves nothing
        // excluded.
        QTest::newRow("unticking it restores nothing")
            << QStringList{"a/b"} << QStringList{"a", "a"} << QStringList{} << QStringList{};
        QTest::newRow("a row under a ticked folder cannot change")
            << QStringList{"a"} << QStringList{"a/b"} << QStringList{"a"} << QStringList{"a/b", "a/b/c"};
        // Capital letters have lower code units than small ones, so "Zulu" comes before "alpha".
        // The order doesn't depend on the language of the system.
        QTest::newRow("saved sorted by code unit") << QStringList{} << QStringList{"zeta", "alpha", "Zulu"}
                                                   << QStringList{"Zulu", "alpha", "zeta"} << QStringList{};
        // "gone" isn't on the disk and has no row to untick. Dropping it on save would share the
        // subfolder again should it come back.
        QTest::newRow("a vanished subfolder stays excluded")
            << QStringList{"gone"} << QStringList{"alpha"} << QStringList{"alpha", "gone"} << QStringList{};
        // "ab" begins with "a" but not with "a/". It stays changeable, and both are saved next to
        // each other.
        QTest::newRow("a sibling with a common prefix is not below")
            << QStringList{"a"} << QStringList{"ab"} << QStringList{"a", "ab"} << QStringList{"a/b", "a/b/c"};
    }
    void exclusionTicks() {
        QFETCH(QStringList, initial);
        QFETCH(QStringList, toggles);
        QFETCH(QStringList, saved);
        QFETCH(QStringList, tickedDisabled);
        Host host;
        const QString root = host.folder("Root");
        // "a/b/c" creates three levels at once, so the listing has seven rows: a, a/b, a/b/c, ab,
        // alpha, zeta and Zulu.
        for (const char *sub : {"a/b/c", "ab", "alpha", "zeta", "Zulu"})
            host.folder("Root", 0, sub);
        host.share(root, initial);

        ExclusionsModel model;
        model.setAppState(host.state.get());
        // The path and the earlier exclusions are set before load(). Toggling comes after the
        // listing has arrived, when the rows exist.
        model.setFolderPath(root);
        model.setFolderLabel("Root");
        model.setInitialExclusions(initial);
        model.load();
        QVERIFY(settles([&] { return !model.loading(); }));
        for (const auto &path : toggles)
            model.toggle(path);
        QCOMPARE(model.excludedList(), saved);

        // A row under a ticked ancestor is ticked and disabled. Any other row is enabled, and
        // ticked just when it is itself in the saved list.
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex i = model.index(row);
            const QString path = model.data(i, ExclusionsModel::PathRole).toString();
            const bool underTick = tickedDisabled.contains(path);
            QCOMPARE(model.data(i, ExclusionsModel::EnabledRole).toBool(), !underTick);
            QCOMPARE(model.data(i, ExclusionsModel::TickedRole).toBool(), underTick || saved.contains(path));
        }

        QSignalSpy done(&model, &ExclusionsModel::saved);
        model.save();
        QVERIFY(settles([&] { return !done.isEmpty(); }));
        // Read back from the index and not from the model, which shows that the save reached the
        // folder really being shared.
        QCOMPARE(host.state->fileIndex()->folders().first().excludedSubdirs, saved);
    }

    void exclusionRowsShowNameDepthAndSubtitle() {
        Host host;
        // This folder is not shared at all. The listing comes from the folder on disk, so the rows
        // can be checked without an entry in the index.
        const QString root = host.folder("Root");
        host.folder("Root", 0, "only/inner");
        ExclusionsModel model;
        model.setAppState(host.state.get());
        model.setFolderPath(root);
        model.setFolderLabel("Root");
        QCOMPARE(model.title(), QStringLiteral("Exclude in Root"));
        model.load();
        QVERIFY(settles([&] { return !model.loading(); }));
        // "only/inner" gives two rows, the parent ahead of its child. Depth counts from 0 for
        // folders directly below the root.
        QCOMPARE(model.rowCount(), 2);
        const auto at = [&](int row, int role) { return model.data(model.index(row), role); };
        QCOMPARE(at(0, ExclusionsModel::NameRole).toString(), QStringLiteral("only"));
        QCOMPARE(at(0, ExclusionsModel::DepthRole).toInt(), 0);
        // At the top level the name already is the whole path, so there is no second line. Deeper
        // rows show it to tell folders of one name apart.
        QCOMPARE(at(0, ExclusionsModel::SubtitleRole).toString(), QString());
        QCOMPARE(at(1, ExclusionsModel::NameRole).toString(), QStringLiteral("inner"));
        QCOMPARE(at(1, ExclusionsModel::DepthRole).toInt(), 1);
        QCOMPARE(at(1, ExclusionsModel::SubtitleRole).toString(), QStringLiteral("only/inner"));
    }

    // Save is disabled until the listing arrives; a folder without subfolders (or gone) gives the empty
    // form, and saving it keeps the exclusions it had.
    void exclusionsLoadingAndEmptyForm_data() {
        QTest::addColumn<bool>("exists");
        QTest::newRow("no subfolders") << true;
        QTest::newRow("folder gone") << false;
    }
    void exclusionsLoadingAndEmptyForm() {
        QFETCH(bool, exists);
        Host host;
        const QString root = host.folder("Flat", 2);
        host.share(root, {"old"});
        // The folder is removed after it was shared, so the state still lists it while the disk no
        // longer has it.
        if (!exists)
            QVERIFY(QDir(root).removeRecursively());
        ExclusionsModel model;
        model.setAppState(host.state.get());
        model.setFolderPath(root);
        model.setInitialExclusions({"old"});
        // The model counts as loading before load() is called, so the form can't be saved in the
        // moment between opening and the first listing.
        QVERIFY(model.loading());
        QVERIFY(!model.canSave());
        model.load();
        QVERIFY(settles([&] { return !model.loading(); }));
        // The exclusion "old" doesn't make the form non-empty: what counts is the subfolders
        // found, and there are none in both cases.
        QVERIFY(model.empty());
        QVERIFY(model.canSave());
        QSignalSpy done(&model, &ExclusionsModel::saved);
        model.save();
        QVERIFY(settles([&] { return !done.isEmpty(); }));
        // No row stood for "old", so nobody could have unticked it, and saving has to hand it back
        // unchanged.
        QCOMPARE(host.state->fileIndex()->folders().first().excludedSubdirs, QStringList{"old"});
    }

    // A screen closed while the listing runs drops the result.
    void closingDuringLoadingDropsTheListing() {
        Host host;
        const QString root = host.folder("Deep");
        // Many subfolders make it likely that the listing is still at work when the model is
        // deleted.
        for (int i = 0; i < 300; ++i)
            host.folder("Deep", 0, QStringLiteral("d%1").arg(i));
        // Created with new so that it can be deleted in the middle of the test, with the state
        // still running.
        auto *model = new ExclusionsModel;
        model->setAppState(host.state.get());
        model->setFolderPath(root);
        model->load();
        delete model;
        // Gives a late result time to come in through the event loop. There is nothing to compare:
        // a result delivered to the deleted model would show as a crash.
        QTest::qWait(200);
    }

    // ---- Share history ----

    void historyTimeFormat_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("shown");
        // Seconds are cut off and not rounded: 09:07:59 is shown as 09:07. Month, day, hour and
        // minute are padded to two digits.
        QTest::newRow("padded") << QDateTime(QDate(2024, 3, 5), QTime(9, 7, 59)) << "2024-03-05 09:07";
        QTest::newRow("midnight") << QDateTime(QDate(2023, 12, 31), QTime(0, 0)) << "2023-12-31 00:00";
        QTest::newRow("afternoon") << QDateTime(QDate(2024, 11, 20), QTime(23, 59)) << "2024-11-20 23:59";
        QTest::newRow("year not padded") << QDateTime(QDate(987, 1, 2), QTime(3, 4)) << "987-01-02 03:04";
    }
    void historyTimeFormat() {
        QFETCH(QDateTime, time);
        QFETCH(QString, shown);
        QCOMPARE(ShareHistoryModel::formatTime(time), shown);
    }

    void historyIsNewestFirstAndClears() {
        Host host;
        const QDateTime base(QDate(2024, 3, 5), QTime(9, 7));
        // The record with all its fields set. Its 2048 bytes are two units of 1024 and appear as
        // "2.0 KB" below.
        ShareRecord older;
        older.time = Instant::fromDateTime(base);
        older.deviceName = "Laptop";
        older.path = "Photos/2024/beach.jpg";
        older.size = 2048;
        // Stored without a device name.
        const auto newer = ShareRecord::fromJsonText(
            QStringLiteral(R"({"t":%1,"did":"abcd1234","fid":"x","p":"Docs/report.pdf","s":10,"m":0})")
                .arg(base.addSecs(3600).toMSecsSinceEpoch())
                .toUtf8());
        // Parsing can fail and give no value, so this has to be checked before `newer` is
        // dereferenced. Its time lies 3600 seconds after the base, which makes 10:07.
        QVERIFY(newer);
        // Records are stored in the order they happened, oldest first, and the model is expected
        // to show them the other way round.
        runTask(host.state->settings()->addShareRecord(older));
        runTask(host.state->settings()->addShareRecord(*newer));

        ShareHistoryModel model;
        model.setAppState(host.state.get());
        QCOMPARE(model.rowCount(), 2);
        QVERIFY(!model.empty());
        const auto at = [&](int row, int role) { return model.data(model.index(row), role).toString(); };
        // The title is the last component of the stored path; the folder in front of it isn't
        // repeated in the row.
        QCOMPARE(at(0, ShareHistoryModel::TitleRole), QStringLiteral("report.pdf"));
        QCOMPARE(at(0, ShareHistoryModel::SubtitleRole),
                 QStringLiteral("to Unknown device · 2024-03-05 10:07 · 10 B"));
        QCOMPARE(at(1, ShareHistoryModel::TitleRole), QStringLiteral("beach.jpg"));
        QCOMPARE(at(1, ShareHistoryModel::SubtitleRole),
                 QStringLiteral("to Laptop · 2024-03-05 09:07 · 2.0 KB"));

        QSignalSpy count(&model, &ShareHistoryModel::countChanged);
        model.clear();
        QVERIFY(settles([&] { return model.empty(); }));
        // Clearing works on the state and not just on the rows, so another view of the history is
        // empty as well.
        QVERIFY(host.state->shareHistory().isEmpty());
        // One signal for the whole clearing, although two rows went.
        QCOMPARE(count.size(), 1);
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The include below brings in the
// meta-object code, which is required because the class with Q_OBJECT is declared in a source file
// and not in a header.
QTEST_GUILESS_MAIN(HostViewModelsTest)
#include "test_host_view_models.moc"
