// The rules the sharing screens apply, driven through their view models on a real application state
// with temporary settings and folders.
#include "app_state.h"
#include "fake_dns_sd.h"
#include "platform/linux/linux_desktop_shell.h"
#include "services/discovery_service.h"
#include "services/file_index.h"
#include "test_support.h"
#include "ui/host/exclusions_model.h"
#include "ui/host/host_dashboard_model.h"
#include "ui/host/share_history_model.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// An application state that never leaves the machine: DNS-SD is faked, the server takes any free port
// and launch at sign-in writes into the temporary folder.
struct Host {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;

    Host() {
        AppState::Services services;
        services.shell = std::make_shared<LinuxDesktopShell>(dir.filePath("autostart"));
        services.discovery = std::make_unique<DiscoveryService>(std::make_unique<FakeDnsSd>());
        services.hostPort = 0;
        state = std::make_unique<AppState>(makeTestSettings(dir.filePath("config")), std::move(services));
    }
    ~Host() {
        state->dispose();
        state.reset();
    }
    // A folder under the temporary folder with `files` files (below `subdir` when given).
    QString folder(const QString &name, int files = 0, const QString &subdir = {}) {
        const QString root = dir.filePath("share/" + name);
        const QString target = subdir.isEmpty() ? root : root + "/" + subdir;
        QDir().mkpath(target);
        for (int i = 0; i < files; ++i) {
            QFile f(QStringLiteral("%1/file%2.txt").arg(target).arg(i, 3, 10, QLatin1Char('0')));
            if (f.open(QIODevice::WriteOnly))
                f.write("content");
        }
        return root;
    }
    void share(const QString &path, const QStringList &excluded = {}) {
        runTask(state->addFolder({path, QDir(path).dirName(), {}}));
        if (!excluded.isEmpty())
            runTask(state->setFolderExclusions(path, excluded));
    }
};

// Waits until the operation a model started has reached the state.
template <typename Check> bool settles(Check check) {
    return QTest::qWaitFor(check, 5000);
}

} // namespace

class HostViewModelsTest : public QObject {
    Q_OBJECT

private slots:
    // ---- Dashboard ----

    void pinIsSpacedDigitByDigit_data() {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("shown");
        QTest::newRow("six digits") << "123456"
                                    << "1 2 3 4 5 6";
        QTest::newRow("leading zeros kept") << "007100"
                                            << "0 0 7 1 0 0";
    }
    void pinIsSpacedDigitByDigit() {
        QFETCH(QString, pin);
        QFETCH(QString, shown);
        QCOMPARE(HostDashboardModel::spacedPin(pin), shown);
    }

    // The PIN and address rows appear only while sharing; the address only once the LAN address is known.
    void statusCardFollowsHosting() {
        Host host;
        HostDashboardModel model;
        model.setAppState(host.state.get());
        QCOMPARE(model.statusLine(), QStringLiteral("Sharing is off"));
        QVERIFY(!model.hosting());
        QVERIFY(!model.showAddress());
        QCOMPARE(model.summaryLine(), QStringLiteral("My Device · 0 files shared"));

        host.share(host.folder("Docs", 1));
        QCOMPARE(model.summaryLine(), QStringLiteral("My Device · 1 files shared"));

        QSignalSpy changed(&model, &HostDashboardModel::changed);
        model.setHosting(true);
        QVERIFY(settles([&] { return model.hosting(); }));
        QVERIFY(!changed.isEmpty());
        QCOMPARE(model.statusLine(), QStringLiteral("Sharing on this network"));
        QCOMPARE(model.pinText(), HostDashboardModel::spacedPin(host.state->pin()));
        QCOMPARE(model.showAddress(), host.state->lanIp().has_value());
        if (host.state->lanIp())
            QCOMPARE(model.addressText(),
                     *host.state->lanIp() + ":" + QString::number(host.state->hostPort()));

        const QString oldPin = host.state->pin();
        model.regeneratePin();
        QVERIFY(settles([&] { return host.state->pin() != oldPin; }));
        QCOMPARE(model.pinText(), HostDashboardModel::spacedPin(host.state->pin()));

        model.setHosting(false);
        QVERIFY(settles([&] { return !model.hosting(); }));
        QVERIFY(!model.showAddress());
        QCOMPARE(model.addressText(), QString());
    }

    void folderSubtitle_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("excluded");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("nothing excluded") << 12 << 0 << "12 files · /data/Docs";
        QTest::newRow("no files") << 0 << 0 << "0 files · /data/Docs";
        QTest::newRow("one exclusion") << 4 << 1 << "4 files · 1 folder excluded\n/data/Docs";
        QTest::newRow("three exclusions") << 1 << 3 << "1 files · 3 folders excluded\n/data/Docs";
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
        host.folder("Photos", 3, "private");
        const QString photos2 = host.folder("Photos2", 2);
        const QString empty = host.folder("Empty");
        const QString lower = host.folder("photos", 4); // a label differing only in case
        host.share(photos, {"private"});
        host.share(photos2);
        host.share(empty);
        host.share(lower);

        HostFolderListModel tiles;
        tiles.setAppState(host.state.get());
        QCOMPARE(tiles.rowCount(), 4);
        const auto role = [&](int row, int r) { return tiles.data(tiles.index(row), r); };
        QCOMPARE(role(0, HostFolderListModel::labelRole).toString(), QStringLiteral("Photos"));
        QCOMPARE(role(0, HostFolderListModel::fileCountRole).toInt(), 250);
        QCOMPARE(role(0, HostFolderListModel::subtitleRole).toString(),
                 "250 files · 1 folder excluded\n" + photos);
        QCOMPARE(role(1, HostFolderListModel::fileCountRole).toInt(), 2);
        QCOMPARE(role(2, HostFolderListModel::subtitleRole).toString(), "0 files · " + empty);
        QCOMPARE(role(3, HostFolderListModel::fileCountRole).toInt(), 4);

        HostFolderFilesModel files;
        files.setAppState(host.state.get());
        files.setLabel("Photos");
        QCOMPARE(files.total(), 250);
        QCOMPARE(files.rowCount(), HostDashboardModel::fileRowLimit);
        QCOMPARE(files.moreText(), QStringLiteral("…and 50 more"));
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::nameRole).toString(),
                 QStringLiteral("file000.txt"));
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::innerPathRole).toString(),
                 QStringLiteral("file000.txt"));
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::sizeRole).toString(),
                 QStringLiteral("7 B"));

        files.setLabel("Photos2");
        QCOMPARE(files.rowCount(), 2);
        QCOMPARE(files.moreText(), QString());
        files.setLabel("photos");
        QCOMPARE(files.rowCount(), 4);
        QCOMPARE(files.data(files.index(3), HostFolderFilesModel::innerPathRole).toString(),
                 QStringLiteral("file003.txt"));
        files.setLabel("Empty");
        QCOMPARE(files.total(), 0);

        // Stopping a folder drops its tile at once.
        HostDashboardModel dashboard;
        dashboard.setAppState(host.state.get());
        dashboard.removeFolder(photos2);
        QVERIFY(settles([&] { return tiles.rowCount() == 3; }));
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
        QSignalSpy changed(host.state.get(), &AppState::changed);

        for (int i = 0; i < 400; ++i) {
            QFile f(QStringLiteral("%1/a%2.jpg").arg(photos).arg(i, 3, 10, QLatin1Char('0')));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(settles([&] { return files.total() == 402; }));
        QCOMPARE(tiles.data(tiles.index(0), HostFolderListModel::fileCountRole).toInt(), 402);
        QCOMPARE(files.rowCount(), HostDashboardModel::fileRowLimit);
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::nameRole).toString(),
                 QStringLiteral("a000.jpg"));
        QCOMPARE(files.moreText(), QStringLiteral("…and 202 more"));
        QVERIFY2(changed.count() <= 5, qPrintable(QString::number(changed.count())));
    }

    void filesBelowSubfoldersShowTheirInnerPath() {
        Host host;
        const QString docs = host.folder("Docs", 1, "2024/march");
        host.share(docs);
        HostFolderFilesModel files;
        files.setAppState(host.state.get());
        files.setLabel("Docs");
        QCOMPARE(files.rowCount(), 1);
        QCOMPARE(files.data(files.index(0), HostFolderFilesModel::innerPathRole).toString(),
                 QStringLiteral("2024/march/file000.txt"));
    }

    void pickedFolderIsSharedUnderItsLastComponent() {
        Host host;
        const QString holidays = host.folder("Holidays", 2);
        HostDashboardModel model;
        model.setAppState(host.state.get());
        model.addFolder(QUrl()); // cancelled picker
        model.addFolder(QUrl::fromLocalFile(holidays));
        QVERIFY(settles([&] { return host.state->fileIndex()->folders().size() == 1; }));
        const MonitoredFolder added = host.state->fileIndex()->folders().first();
        QCOMPARE(added.path, holidays);
        QCOMPARE(added.label, QStringLiteral("Holidays"));
        QVERIFY(added.excludedSubdirs.isEmpty());
    }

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
        QVERIFY(settles([&] { return host.state->deviceName() == stored; }));
        QCOMPARE(model.deviceName(), stored);
    }

    void ageLimitDialogChecksTheStoredChoice_data() {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("checkedRow"); // -1: none
        QTest::newRow("no limit") << 0 << 0;
        QTest::newRow("a month") << 30 << 2;
        QTest::newRow("a year") << 365 << 4;
        QTest::newRow("no matching row") << 14 << -1;
    }
    void ageLimitDialogChecksTheStoredChoice() {
        QFETCH(int, stored);
        QFETCH(int, checkedRow);
        Host host;
        HostDashboardModel model;
        model.setAppState(host.state.get());
        model.chooseMaxAge(stored);
        QVERIFY(settles([&] { return host.state->shareMaxAgeDays() == stored; }));
        const QVariantList choices = model.ageChoices();
        QStringList labels;
        for (int i = 0; i < choices.size(); ++i) {
            const auto row = choices[i].toMap();
            labels << row["label"].toString();
            QCOMPARE(row["checked"].toBool(), i == checkedRow);
        }
        QCOMPARE(labels,
                 QStringList({"All files", "Last 7 days", "Last 30 days", "Last 90 days", "Last year"}));
    }

    // Choosing the limit already set still goes through the state (which stores it and rescans).
    void choosingTheSameAgeLimitStillRescans() {
        Host host;
        host.share(host.folder("Docs", 1));
        HostDashboardModel model;
        model.setAppState(host.state.get());
        QSignalSpy changed(host.state.get(), &AppState::changed);
        model.chooseMaxAge(0);
        QVERIFY(settles([&] { return !changed.isEmpty(); }));
    }

    void settingsMenuOrder() {
        QStringList labels;
        QStringList keys;
        QList<bool> dividers;
        for (const auto &entry : HostDashboardModel::menuItems()) {
            const auto map = entry.toMap();
            labels << map["label"].toString();
            keys << map["key"].toString();
            dividers << map["dividerBefore"].toBool();
        }
        QCOMPARE(labels, QStringList({"Sharing history", "Only share recent files", "Internet access",
                                      "Appearance", "Device name", "Check for updates"}));
        QCOMPARE(keys,
                 QStringList({"history", "maxAge", "internet", "appearance", "deviceName", "checkUpdates"}));
        QCOMPARE(dividers, QList<bool>({false, false, false, false, false, true}));
    }

    // ---- Exclusions ----

    void exclusionTicks_data() {
        QTest::addColumn<QStringList>("initial");
        QTest::addColumn<QStringList>("toggles");
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<QStringList>("tickedDisabled"); // rows ticked through an ancestor
        QTest::newRow("ticking a folder replaces its subfolders' ticks")
            << QStringList{"a/b"} << QStringList{"a"} << QStringList{"a"} << QStringList{"a/b", "a/b/c"};
        QTest::newRow("unticking it restores nothing")
            << QStringList{"a/b"} << QStringList{"a", "a"} << QStringList{} << QStringList{};
        QTest::newRow("a row under a ticked folder cannot change")
            << QStringList{"a"} << QStringList{"a/b"} << QStringList{"a"} << QStringList{"a/b", "a/b/c"};
        QTest::newRow("saved sorted by code unit") << QStringList{} << QStringList{"zeta", "alpha", "Zulu"}
                                                   << QStringList{"Zulu", "alpha", "zeta"} << QStringList{};
        QTest::newRow("a vanished subfolder stays excluded")
            << QStringList{"gone"} << QStringList{"alpha"} << QStringList{"alpha", "gone"} << QStringList{};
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
        for (const char *sub : {"a/b/c", "ab", "alpha", "zeta", "Zulu"})
            host.folder("Root", 0, sub);
        host.share(root, initial);

        ExclusionsModel model;
        model.setAppState(host.state.get());
        model.setFolderPath(root);
        model.setFolderLabel("Root");
        model.setInitialExclusions(initial);
        model.load();
        QVERIFY(settles([&] { return !model.loading(); }));
        for (const auto &path : toggles)
            model.toggle(path);
        QCOMPARE(model.excludedList(), saved);

        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex i = model.index(row);
            const QString path = model.data(i, ExclusionsModel::pathRole).toString();
            const bool underTick = tickedDisabled.contains(path);
            QCOMPARE(model.data(i, ExclusionsModel::enabledRole).toBool(), !underTick);
            QCOMPARE(model.data(i, ExclusionsModel::tickedRole).toBool(), underTick || saved.contains(path));
        }

        QSignalSpy done(&model, &ExclusionsModel::saved);
        model.save();
        QVERIFY(settles([&] { return !done.isEmpty(); }));
        QCOMPARE(host.state->fileIndex()->folders().first().excludedSubdirs, saved);
    }

    void exclusionRowsShowNameDepthAndSubtitle() {
        Host host;
        const QString root = host.folder("Root");
        host.folder("Root", 0, "only/inner");
        ExclusionsModel model;
        model.setAppState(host.state.get());
        model.setFolderPath(root);
        model.setFolderLabel("Root");
        QCOMPARE(model.title(), QStringLiteral("Exclude in Root"));
        model.load();
        QVERIFY(settles([&] { return !model.loading(); }));
        QCOMPARE(model.rowCount(), 2);
        const auto at = [&](int row, int role) { return model.data(model.index(row), role); };
        QCOMPARE(at(0, ExclusionsModel::nameRole).toString(), QStringLiteral("only"));
        QCOMPARE(at(0, ExclusionsModel::depthRole).toInt(), 0);
        QCOMPARE(at(0, ExclusionsModel::subtitleRole).toString(), QString());
        QCOMPARE(at(1, ExclusionsModel::nameRole).toString(), QStringLiteral("inner"));
        QCOMPARE(at(1, ExclusionsModel::depthRole).toInt(), 1);
        QCOMPARE(at(1, ExclusionsModel::subtitleRole).toString(), QStringLiteral("only/inner"));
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
        if (!exists)
            QVERIFY(QDir(root).removeRecursively());
        ExclusionsModel model;
        model.setAppState(host.state.get());
        model.setFolderPath(root);
        model.setInitialExclusions({"old"});
        QVERIFY(model.loading());
        QVERIFY(!model.canSave());
        model.load();
        QVERIFY(settles([&] { return !model.loading(); }));
        QVERIFY(model.empty());
        QVERIFY(model.canSave());
        QSignalSpy done(&model, &ExclusionsModel::saved);
        model.save();
        QVERIFY(settles([&] { return !done.isEmpty(); }));
        QCOMPARE(host.state->fileIndex()->folders().first().excludedSubdirs, QStringList{"old"});
    }

    // A screen closed while the listing runs drops the result.
    void closingDuringLoadingDropsTheListing() {
        Host host;
        const QString root = host.folder("Deep");
        for (int i = 0; i < 300; ++i)
            host.folder("Deep", 0, QStringLiteral("d%1").arg(i));
        auto *model = new ExclusionsModel;
        model->setAppState(host.state.get());
        model->setFolderPath(root);
        model->load();
        delete model;
        QTest::qWait(200);
    }

    // ---- Share history ----

    void historyTimeFormat_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("shown");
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
        QVERIFY(newer);
        runTask(host.state->settings()->addShareRecord(older));
        runTask(host.state->settings()->addShareRecord(*newer));

        ShareHistoryModel model;
        model.setAppState(host.state.get());
        QCOMPARE(model.rowCount(), 2);
        QVERIFY(!model.empty());
        const auto at = [&](int row, int role) { return model.data(model.index(row), role).toString(); };
        QCOMPARE(at(0, ShareHistoryModel::titleRole), QStringLiteral("report.pdf"));
        QCOMPARE(at(0, ShareHistoryModel::subtitleRole),
                 QStringLiteral("to Unknown device · 2024-03-05 10:07 · 10 B"));
        QCOMPARE(at(1, ShareHistoryModel::titleRole), QStringLiteral("beach.jpg"));
        QCOMPARE(at(1, ShareHistoryModel::subtitleRole),
                 QStringLiteral("to Laptop · 2024-03-05 09:07 · 2.0 KB"));

        QSignalSpy count(&model, &ShareHistoryModel::countChanged);
        model.clear();
        QVERIFY(settles([&] { return model.empty(); }));
        QVERIFY(host.state->shareHistory().isEmpty());
        QCOMPARE(count.size(), 1);
    }
};

QTEST_GUILESS_MAIN(HostViewModelsTest)
#include "test_host_view_models.moc"
