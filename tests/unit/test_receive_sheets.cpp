/*
 * Checks the models behind the auto-download sheet, the download folder sheet, the relay settings
 * and the relay status line, without showing any window. Most tests put a model on a small rig
 * whose lambdas stand in for the stored values and the clock, act on the model, then compare what
 * it shows with what reached the rig. Later tests connect the models to a real application state
 * in a temporary folder, to see that changes pass both ways and end up in the right store.
 * Table-driven tests come in pairs: the function ending in _data supplies the rows and its partner
 * runs once for each row.
 */
#include "test_support.h"
#include "ui/client/auto_download_sheet.h"
#include "ui/client/download_settings.h"
#include "ui/relay_settings_model.h"
#include "ui/relay_status_model.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {
// The sheet's title is built from this peer's name, while saved values are matched by its id.
const Peer laptop{"a0000001", "Laptop", "10.0.0.9", 8723, true};

// The stored auto-download values of one peer and the clock the sheet reads.
struct AutoRig {
    // These fields are declared before the sheet, so they are destroyed after it. The lambdas
    // given to the sheet point back at them through this, which is why a rig is used where it was
    // built and not copied.
    bool storedOn = false;
    std::optional<QDateTime> storedSince;
    // The 42 seconds are deliberate input: a sheet opened with nothing stored must show 09:05, so
    // they have to disappear from the label.
    QDateTime clock = QDateTime(QDate(2025, 3, 7), QTime(9, 5, 42));
    // Each save is appended rather than overwritten, so a test can tell one save from two and no
    // save from a save of unchanged values.
    QList<std::tuple<QString, bool, QDateTime>> saves;
    AutoDownloadSheetModel sheet;

    AutoRig() {
        AutoDownloadSheetModel::Backend b;
        b.enabled = [this](const QString &) { return storedOn; };
        b.since = [this](const QString &) { return storedSince; };
        // Saving also updates the stored values, so opening the sheet again reads back what was
        // just saved, as it would with real storage.
        b.save = [this](Peer p, bool on, QDateTime since) -> QCoro::Task<void> {
            saves.append({p.id, on, since});
            storedOn = on;
            storedSince = since;
            co_return;
        };
        // The clock is read at the time of the call, so a test can move it while a sheet is open
        // and see which values follow.
        b.now = [this] { return clock; };
        sheet.setBackend(b);
    }
};

// Stands in for the stored download folder. An empty optional means no folder of the person's own,
// in which case the label falls back to the system one.
struct FolderRig {
    std::optional<QString> dir;
    QList<std::optional<QString>> stores;
    DownloadSettingsModel sheet;

    FolderRig() {
        DownloadSettingsModel::Backend b;
        b.locationLabel = [this] { return dir.value_or(QStringLiteral("System Downloads")); };
        b.downloadDir = [this] { return dir; };
        // A reset arrives here too, as an empty optional, so the list of stores holds choices and
        // resets in the order they happened.
        b.setDownloadDir = [this](std::optional<QString> folder) -> QCoro::Task<void> {
            stores.append(folder);
            dir = folder;
            co_return;
        };
        sheet.setBackend(b);
    }
};
} // namespace

class ReceiveSheetsTest : public QObject {
    Q_OBJECT

private slots:
    void sinceLabel_data() {
        QTest::addColumn<QDateTime>("moment");
        QTest::addColumn<QString>("label");
        QTest::newRow("leading zeros") << QDateTime(QDate(2025, 3, 7), QTime(9, 5)) << "2025-03-07 09:05";
        // The seconds are cut off, not rounded: 23:59:59 stays 23:59 instead of moving into the
        // next year.
        QTest::newRow("24-hour clock, no seconds")
            << QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59)) << "2024-12-31 23:59";
        QTest::newRow("midnight") << QDateTime(QDate(2000, 1, 1), QTime(0, 0)) << "2000-01-01 00:00";
        // A year below 1000 is written with three digits, while month, day, hour and minute keep
        // their leading zeros.
        QTest::newRow("year not padded") << QDateTime(QDate(999, 6, 1), QTime(12, 0)) << "999-06-01 12:00";
    }
    void sinceLabel() {
        QFETCH(QDateTime, moment);
        QFETCH(QString, label);
        QCOMPARE(AutoDownloadSheetModel::label(moment), label);
    }

    // The same instant given in UTC and in local time must read the same. Comparing two labels
    // instead of a fixed text keeps the test independent of the time zone of the machine running
    // it.
    void labelIsLocalTime() {
        const QDateTime utc(QDate(2025, 3, 7), QTime(9, 5), QTimeZone::utc());
        QCOMPARE(AutoDownloadSheetModel::label(utc), AutoDownloadSheetModel::label(utc.toLocalTime()));
    }

    // The start time and the switch are stored separately, so a start can exist while
    // auto-download is off. With no start stored, the sheet offers the clock's current time.
    void opensFromStoredValues_data() {
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("hasSince");
        QTest::addColumn<QString>("label");
        QTest::newRow("nothing stored: off, from now") << false << false << "2025-03-07 09:05";
        QTest::newRow("stored on with a start") << true << true << "2024-01-02 03:04";
        QTest::newRow("stored off keeps its start") << false << true << "2024-01-02 03:04";
    }
    void opensFromStoredValues() {
        QFETCH(bool, on);
        QFETCH(bool, hasSince);
        QFETCH(QString, label);
        AutoRig rig;
        rig.storedOn = on;
        // Without a stored start the optional stays empty, and the expected label then comes from
        // the rig's clock.
        if (hasSince)
            rig.storedSince = QDateTime(QDate(2024, 1, 2), QTime(3, 4));
        rig.sheet.open(laptop);
        QCOMPARE(rig.sheet.enabled(), on);
        QCOMPARE(rig.sheet.sinceLabel(), label);
        QCOMPARE(rig.sheet.title(), QStringLiteral("Auto-download from Laptop"));
    }

    // Changes on the sheet stay in the sheet until save() runs, so leaving it without saving must
    // not touch the stored values.
    void nothingStoredWithoutSave() {
        AutoRig rig;
        rig.sheet.open(laptop);
        rig.sheet.setEnabled(true);
        rig.sheet.pickDateOnly(QDate(2025, 1, 1));
        QVERIFY(rig.saves.isEmpty());
        QVERIFY(!rig.storedOn);
    }

    void saveStoresSheetValues_data() {
        QTest::addColumn<bool>("on");
        QTest::newRow("switched on") << true;
        // The start is passed on even when the switch is off, so it is still there when the person
        // turns auto-download on later.
        QTest::newRow("off keeps the chosen start") << false;
    }
    void saveStoresSheetValues() {
        QFETCH(bool, on);
        AutoRig rig;
        rig.sheet.open(laptop);
        rig.sheet.setEnabled(on);
        rig.sheet.pickTime(QDate(2025, 2, 14), 18, 30);
        // A signal spy records only what is emitted after it is attached, so it has to exist
        // before save() runs.
        QSignalSpy saved(&rig.sheet, &AutoDownloadSheetModel::saved);
        runTask(rig.sheet.save());
        QCOMPARE(saved.count(), 1);
        QCOMPARE(rig.saves.size(), 1);
        const auto [id, storedOn, since] = rig.saves.first();
        QCOMPARE(id, laptop.id);
        QCOMPARE(storedOn, on);
        // A picked time carries no seconds, so the saved start is exactly 18:30:00 although the
        // clock the sheet opened with stood at 42 seconds.
        QCOMPARE(since, QDateTime(QDate(2025, 2, 14), QTime(18, 30)));
        // Reopened, the sheet shows what was saved.
        rig.sheet.open(laptop);
        QCOMPARE(rig.sheet.sinceLabel(), QStringLiteral("2025-02-14 18:30"));
        QCOMPARE(rig.sheet.enabled(), on);
    }

    void pickers() {
        AutoRig rig;
        rig.storedSince = QDateTime(QDate(2024, 5, 6), QTime(7, 8));
        rig.sheet.open(laptop);
        QCOMPARE(rig.sheet.pickerStartDate(), QDate(2024, 5, 6));
        QCOMPARE(rig.sheet.sinceHour(), 7);
        QCOMPARE(rig.sheet.sinceMinute(), 8);
        QCOMPARE(rig.sheet.firstDate(), QDate(2000, 1, 1));
        // The last date offered is the day after the clock's date: with the clock on 7 March 2025
        // that is 8 March.
        QCOMPARE(rig.sheet.lastDate(), QDate(2025, 3, 8));

        // Time picker cancelled: the start of the chosen day.
        rig.sheet.pickDateOnly(QDate(2025, 3, 1));
        QCOMPARE(rig.sheet.since(), QDateTime(QDate(2025, 3, 1), QTime(0, 0)));
        rig.sheet.pickTime(QDate(2025, 3, 2), 13, 45);
        QCOMPARE(rig.sheet.sinceLabel(), QStringLiteral("2025-03-02 13:45"));

        // The limit counts calendar days, so moving the clock from 09:05 to 23:30 on the same day
        // leaves it at 8 March.
        rig.clock = QDateTime(QDate(2025, 3, 7), QTime(23, 30));
        QCOMPARE(rig.sheet.lastDate(), QDate(2025, 3, 8));
        // setNow() asks the clock again: it gives 23:30, not the time at which the sheet was
        // opened.
        rig.sheet.setNow();
        QCOMPARE(rig.sheet.since(), rig.clock);
    }

    // The four rows stand on either side of both limits, 1 January 2000 and one day after the
    // clock's 7 March 2025.
    void dateLimits_data() {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("first day") << QDate(2000, 1, 1) << true;
        QTest::newRow("day before") << QDate(1999, 12, 31) << false;
        QTest::newRow("one day ahead") << QDate(2025, 3, 8) << true;
        QTest::newRow("two days ahead") << QDate(2025, 3, 9) << false;
    }
    void dateLimits() {
        QFETCH(QDate, date);
        QFETCH(bool, allowed);
        AutoRig rig;
        rig.sheet.open(laptop);
        QCOMPARE(rig.sheet.dateAllowed(date.year(), date.month(), date.day()), allowed);
        // A month is allowed if some day in it can be chosen. Of the four rows only December 1999
        // fails; 9 March 2025 is refused as a day, yet its month stays open because 1 to 8 March
        // can be picked.
        QCOMPARE(rig.sheet.monthAllowed(date.year(), date.month()),
                 date.month() != 12 || date.year() != 1999);
        // 30 February lies between the limits but is no real date, so a range check alone would
        // not be enough. April 2025 starts after the last allowed day, so the whole month is
        // refused.
        QVERIFY(!rig.sheet.dateAllowed(2025, 2, 30));
        QVERIFY(!rig.sheet.monthAllowed(2025, 4));
    }

    // Moving to a shorter month keeps a day that month has, and "OK" accepts it; clock is 7 March 2025.
    void pickerMonthShiftClampsTheDay_data() {
        QTest::addColumn<QDate>("from");
        QTest::addColumn<int>("by");
        QTest::addColumn<QDate>("shown");
        // 2024 is a leap year, so 31 January becomes 29 February; the next row does the same in
        // 2023 and ends on the 28th.
        QTest::newRow("31 Jan to February") << QDate(2024, 1, 31) << 1 << QDate(2024, 2, 29);
        QTest::newRow("31 Mar to February") << QDate(2023, 3, 31) << -1 << QDate(2023, 2, 28);
        QTest::newRow("31 May to June") << QDate(2024, 5, 31) << 1 << QDate(2024, 6, 30);
        QTest::newRow("across the year") << QDate(2023, 12, 31) << 1 << QDate(2024, 1, 31);
        QTest::newRow("back across the year") << QDate(2024, 1, 15) << -1 << QDate(2023, 12, 15);
        // The day is held to the upper limit as well as to the month's length: 28 February plus
        // one month would be 28 March, which is past 8 March, so 8 March is shown.
        QTest::newRow("into the last offered month") << QDate(2025, 2, 28) << 1 << QDate(2025, 3, 8);
        // When the target month is not offered at all, the date stays as it was. Here that is
        // April 2025, and in the next row December 1999.
        QTest::newRow("past the last offered month") << QDate(2025, 3, 8) << 1 << QDate(2025, 3, 8);
        QTest::newRow("before the first offered month") << QDate(2000, 1, 20) << -1 << QDate(2000, 1, 20);
    }
    void pickerMonthShiftClampsTheDay() {
        QFETCH(QDate, from);
        QFETCH(int, by);
        QFETCH(QDate, shown);
        AutoRig rig;
        rig.sheet.open(laptop);
        const QVariantMap next = rig.sheet.shiftMonth(from.year(), from.month(), from.day(), by);
        // A key absent from the returned map would read as 0 and give an invalid date, so the
        // comparison also checks that year, month and day are all filled in.
        const QDate date(next.value("year").toInt(), next.value("month").toInt(), next.value("day").toInt());
        QCOMPARE(date, shown);
        // Whatever a month shift shows must be a date the sheet accepts; otherwise the person
        // could land on a day that cannot be confirmed.
        QVERIFY(rig.sheet.dateAllowed(date.year(), date.month(), date.day()));
    }

    // A stored start may lie outside the range the picker offers. The picker then opens on the
    // nearest allowed day: a date in 2030 gives 8 March 2025, one in 1999 gives 1 January 2000.
    void pickerOpensInsideRange_data() {
        QTest::addColumn<QDate>("stored");
        QTest::addColumn<QDate>("shown");
        QTest::newRow("before 2000") << QDate(1999, 12, 31) << QDate(2000, 1, 1);
        QTest::newRow("far future") << QDate(2030, 1, 1) << QDate(2025, 3, 8);
        QTest::newRow("inside") << QDate(2020, 2, 2) << QDate(2020, 2, 2);
    }
    void pickerOpensInsideRange() {
        QFETCH(QDate, stored);
        QFETCH(QDate, shown);
        AutoRig rig;
        rig.storedSince = QDateTime(stored, QTime(12, 0));
        rig.sheet.open(laptop);
        QCOMPARE(rig.sheet.pickerStartDate(), shown);
    }

    // Resetting is offered only when a folder of the person's own is stored, since without one
    // there is nothing to go back from.
    void downloadFolderSheet_data() {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("reset");
        QTest::newRow("system folder")
            << std::optional<QString>() << "Currently saving to: System Downloads" << false;
        QTest::newRow("own folder") << std::optional<QString>("/data/in") << "Currently saving to: /data/in"
                                    << true;
    }
    void downloadFolderSheet() {
        QFETCH(std::optional<QString>, stored);
        QFETCH(QString, text);
        QFETCH(bool, reset);
        FolderRig rig;
        rig.dir = stored;
        // With no folder stored, the picker starts in the home folder, although the text names the
        // system downloads folder.
        QCOMPARE(rig.sheet.pickerStartFolder(), stored.value_or(QDir::homePath()));
        // The test changed the rig's folder directly, which sends the sheet no signal, so it is
        // told to read the value again before its text is checked.
        rig.sheet.refresh();
        QCOMPARE(rig.sheet.currentText(), text);
        QCOMPARE(rig.sheet.canReset(), reset);
        QCOMPARE(rig.sheet.pickerAcceptLabel(), QStringLiteral("Save downloads here"));
    }

    // The sheet asks to be closed once for each change that was stored, so the count goes 0, 1, 2
    // through a cancelled choice, a choice and a reset.
    void chooseAndReset() {
        FolderRig rig;
        QSignalSpy close(&rig.sheet, &DownloadSettingsModel::closeRequested);
        // A picker that returns no folder changes nothing and leaves the sheet open.
        runTask(rig.sheet.chooseFolder(QUrl()));
        QVERIFY(rig.stores.isEmpty());
        QCOMPARE(close.count(), 0);

        runTask(rig.sheet.chooseFolder(QUrl::fromLocalFile("/data/in")));
        // Comparing the whole list shows that the cancelled picker stored nothing and the choice
        // stored once, as a plain local path rather than a file URL.
        QCOMPARE(rig.stores, (QList<std::optional<QString>>{QStringLiteral("/data/in")}));
        QCOMPARE(close.count(), 1);
        QVERIFY(rig.sheet.canReset());

        runTask(rig.sheet.reset());
        // A reset stores an empty optional, not the path of the system folder, so the setting goes
        // back to "nothing chosen".
        QCOMPARE(rig.stores.last(), std::optional<QString>());
        QCOMPARE(close.count(), 2);
        QVERIFY(!rig.sheet.canReset());
    }

    // The sheets read and write through a real application state.
    void wiredToTheApplicationState() {
        // Locals are destroyed in reverse order, so the folder declared first is removed only
        // after the state and the models using it are gone.
        QTemporaryDir dir;
        AppState state(makeTestSettings(dir.filePath("config")));

        AutoDownloadSheetModel autoSheet;
        autoSheet.setAppState(&state);
        autoSheet.open(laptop);
        QVERIFY(!autoSheet.enabled());
        autoSheet.setEnabled(true);
        autoSheet.pickTime(QDate(2025, 1, 2), 3, 4);
        runTask(autoSheet.save());
        QVERIFY(state.autoDownloadEnabled(laptop.id));
        QCOMPARE(state.autoDownloadSince(laptop.id),
                 std::optional(QDateTime(QDate(2025, 1, 2), QTime(3, 4))));
        // Saving made the peer a saved one.
        QCOMPARE(state.savedPeers().size(), 1);

        DownloadSettingsModel folder;
        folder.setAppState(&state);
        QSignalSpy changed(&folder, &DownloadSettingsModel::changed);
        // With the real state the system label also names the actual folder in brackets, which
        // differs between machines, so the expected text is built from the state.
        QCOMPARE(folder.currentText(), "Currently saving to: System Downloads (" +
                                           state.downloads()->desktopDir(std::nullopt) + ")");
        QVERIFY(!folder.canReset());
        runTask(folder.chooseFolder(QUrl::fromLocalFile(dir.path())));
        QCOMPARE(state.downloadDir(), std::optional(dir.path()));
        QCOMPARE(folder.currentText(), "Currently saving to: " + state.downloadLocationLabel());
        QVERIFY(folder.canReset());
        // Only the fact that the sheet announced a change matters here; how many signals one
        // change causes is left open.
        QVERIFY(changed.count() > 0);

        RelaySettingsModel relay;
        relay.setAppState(&state);
        RelayStatusModel line;
        line.setAppState(&state);
        QVERIFY(!relay.internetEnabled());
        // The switch is changed on the state, not through the model, to show that the model
        // follows changes made elsewhere.
        runTask(state.setHostInternetEnabled(true));
        QVERIFY(relay.internetEnabled());
        // The internet switch is on but no address is stored yet, so the line asks for one.
        QCOMPARE(line.text(), QStringLiteral("No relay set — enter a relay address above"));

        // A refused address changes nothing.
        QVERIFY(!relay.apply(QStringLiteral("ftp://relay.example.com"), QStringLiteral("s3cret")));
        QCOMPARE(relay.addressError(), QStringLiteral("Use an address starting with https:// or http://"));
        QVERIFY(state.relayUrl().isEmpty());
        QVERIFY(!relay.secretSaved());

        QCOMPARE(relay.savedText(), QString());
        // The spaces around the address are dropped before it is stored, while the slash at its
        // end is kept, as the stored address checked further down shows.
        QVERIFY(relay.apply(QStringLiteral(" https://relay.example.com/ "), QStringLiteral("s3cret")));
        // apply() answers at once whether the address was accepted, and storing may finish later,
        // so the saved state is polled with the event loop running.
        QTRY_VERIFY(relay.secretSaved());
        QVERIFY(relay.addressError().isEmpty());
        // Saving says so, until the fields are edited again.
        QTRY_COMPARE(relay.savedText(), QStringLiteral("Relay settings saved"));
        relay.edited();
        QCOMPARE(relay.savedText(), QString());
        QCOMPARE(relay.relayUrl(), QStringLiteral("https://relay.example.com/"));
        // With an address stored the line moves on to the next thing still needed: sharing has not
        // been turned on in this test.
        QCOMPARE(line.text(), QStringLiteral("Turn on sharing to connect"));
        // The secret is kept in the secret store, never in the plain preference file.
        QCOMPARE(state.settings()->secretStore()->value(QStringLiteral("relay_secret")).toString(),
                 QStringLiteral("s3cret"));
        QVERIFY(!state.settings()->prefs()->contains(QStringLiteral("relay_secret")));
        // Pending changes are written out first, so that the file read below holds what the
        // preferences hold.
        state.settings()->prefs()->sync();
        QFile plain(state.settings()->prefs()->fileName());
        QVERIFY(plain.open(QIODevice::ReadOnly));
        // Searching the raw bytes would also find the secret under another key, which the check by
        // key name above cannot do.
        QVERIFY(!plain.readAll().contains("s3cret"));

        // An empty secret field keeps the saved secret; forgetting removes it.
        QVERIFY(relay.apply(QStringLiteral("http://10.0.0.5:8080"), QString()));
        QTRY_COMPARE(state.relayUrl(), QStringLiteral("http://10.0.0.5:8080"));
        QCOMPARE(state.settings()->relaySecret(), QStringLiteral("s3cret"));
        relay.forgetSecret();
        QTRY_VERIFY(!relay.secretSaved());
        // Forgetting the secret leaves the relay address alone; the two are removed separately.
        QCOMPARE(state.relayUrl(), QStringLiteral("http://10.0.0.5:8080"));
        QVERIFY(!state.settings()->secretStore()->contains(QStringLiteral("relay_secret")));
    }

    // The internet switch has no message line: a change the settings file refuses is told in the window,
    // and the switch keeps what the person chose for the run.
    void refusedInternetSwitchIsTold() {
        QTemporaryDir dir;
        const QString config = dir.filePath("config");
        AppState state(makeTestSettings(config));
        // Taking the notices empties the list, so anything reported while the state was starting
        // is not counted as coming from the switch.
        state.takeNotices();
        RelaySettingsModel relay;
        relay.setAppState(&state);
        // The folder is locked only after the state and the model are set up, so the write being
        // refused is the one made by the switch. Where locking does not work, the test is skipped
        // rather than failed.
        if (!makeUndeletable(config))
            QSKIP("cannot make a read-only folder here");
        relay.setInternetEnabled(true);
        QStringList notices;
        const bool told = QTest::qWaitFor([&] {
            // Each call takes the notices away from the state, so they are collected across polls;
            // a plain assignment could lose one that came earlier.
            notices += state.takeNotices();
            return !notices.isEmpty();
        });
        // The folder is unlocked before the checks because a failing check returns from the
        // function at once, which would leave a locked folder that the temporary directory could
        // not remove.
        restoreDeletable(config);
        QVERIFY(told);
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().startsWith(QStringLiteral("Could not save settings to ") + config),
                 qPrintable(notices.first()));
        QVERIFY(relay.internetEnabled());
    }

    // A secret that only the plain preference file holds is still used.
    void relaySecretFromThePlainFileIsRead() {
        QTemporaryDir dir;
        auto settings = makeTestSettings(dir.filePath("config"));
        // Writes straight into the preferences, past the setter, because the setter would not
        // leave the secret there.
        settings->prefs()->setValue(QStringLiteral("relay_secret"), QStringLiteral("old-secret"));
        QCOMPARE(settings->relaySecret(), QStringLiteral("old-secret"));
        // Setting a new secret also removes the plain copy, so no outdated secret is left behind
        // to be read later.
        runTask(settings->setRelaySecret(QStringLiteral("new-secret")));
        QCOMPARE(settings->relaySecret(), QStringLiteral("new-secret"));
        QVERIFY(!settings->prefs()->contains(QStringLiteral("relay_secret")));
    }

    void relayAddressCheck_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("usable");
        // Blank input is accepted because it means that no relay is wanted; it is not treated as a
        // mistyped address.
        QTest::newRow("empty: no relay") << "  " << true;
        QTest::newRow("https") << "https://relay.example.com" << true;
        QTest::newRow("http with port and path") << "http://10.0.0.2:8080/base/" << true;
        // An address without a scheme passes too, so typing just the host name is enough.
        QTest::newRow("bare host") << "relay.example.com" << true;
        QTest::newRow("wss") << "wss://relay.example.com" << true;
        QTest::newRow("other scheme") << "ftp://relay.example.com" << false;
        QTest::newRow("space inside") << "https://relay example.com" << false;
        QTest::newRow("query") << "https://relay.example.com/?x=1" << false;
        QTest::newRow("fragment") << "https://relay.example.com/#x" << false;
        QTest::newRow("login in it") << "https://user:pw@relay.example.com" << false;
        QTest::newRow("no host") << "https://" << false;
    }
    void relayAddressCheck() {
        QFETCH(QString, address);
        QFETCH(bool, usable);
        // checkAddress() returns the error text to show, so an empty result means that the address
        // can be used.
        QCOMPARE(RelaySettingsModel::checkAddress(address).isEmpty(), usable);
    }

    void relayStatusLine_data() {
        QTest::addColumn<RelayStatus>("status");
        QTest::addColumn<RelayProblem>("problem");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("hosting");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<RelayTone::Value>("tone");
        const auto none = RelayProblem::none;
        QTest::newRow("connected") << RelayStatus::connected << none << true << true
                                   << "Connected — reachable over the internet"
                                   << "cloud_done" << RelayTone::Good;
        QTest::newRow("connecting") << RelayStatus::connecting << none << true << true << "Connecting…"
                                    << "cloud_sync" << RelayTone::Pending;
        // While sharing is off the line gives the reason instead of a plain "Not connected", which
        // is kept for the next row, where sharing is on.
        QTest::newRow("not sharing") << RelayStatus::disconnected << none << true << false
                                     << "Turn on sharing to connect"
                                     << "cloud_off" << RelayTone::Muted;
        QTest::newRow("sharing, not connected")
            << RelayStatus::disconnected << none << true << true << "Not connected"
            << "cloud_off" << RelayTone::Muted;
        // The missing address is reported even though sharing is on, because no connection can be
        // made without it.
        QTest::newRow("no relay set") << RelayStatus::disconnected << none << false << true
                                      << "No relay set — enter a relay address above"
                                      << "cloud_off" << RelayTone::Muted;
        // From here on the status is "connecting" in each row and the problem decides the text. An
        // unreachable relay keeps the pending look because trying again may help; the three
        // problems after it are shown as errors.
        QTest::newRow("can't reach it") << RelayStatus::connecting << RelayProblem::unreachable << true
                                        << true << "Can't reach the relay — trying again"
                                        << "cloud_sync" << RelayTone::Pending;
        QTest::newRow("no TLS at an https address")
            << RelayStatus::connecting << RelayProblem::notSecure << true << true
            << "The relay did not answer securely (HTTPS). For a relay on your own network, enter its "
               "address starting with http://"
            << "block" << RelayTone::Error;
        QTest::newRow("wrong secret") << RelayStatus::connecting << RelayProblem::wrongSecret << true << true
                                      << "Refused by the relay: the relay secret is wrong or missing"
                                      << "block" << RelayTone::Error;
        QTest::newRow("id held") << RelayStatus::connecting << RelayProblem::idHeld << true << true
                                 << "Refused by the relay: this device's id is held by another key"
                                 << "block" << RelayTone::Error;
    }
    void relayStatusLine() {
        QFETCH(RelayStatus, status);
        QFETCH(RelayProblem, problem);
        QFETCH(bool, configured);
        QFETCH(bool, hosting);
        QFETCH(QString, text);
        QFETCH(QString, icon);
        QFETCH(RelayTone::Value, tone);
        RelayStatusModel line;
        // Attached before the setters run, so that their signals are counted below.
        QSignalSpy changed(&line, &RelayStatusModel::changed);
        line.setRelayStatus(status);
        line.setRelayProblem(problem);
        line.setRelayConfigured(configured);
        line.setHostRunning(hosting);
        QCOMPARE(line.text(), text);
        QCOMPARE(line.icon(), icon);
        QCOMPARE(line.tone(), tone);
        // A new model starts as disconnected, without a problem, configured and not hosting, and a
        // setter signals only when it changes its value. "Not sharing" therefore gives 0 signals,
        // "no relay set" gives 0 + 0 + 1 + 1 = 2, and "can't reach it" gives 1 + 1 + 0 + 1 = 3.
        QCOMPARE(changed.count(), int(status != RelayStatus::disconnected) +
                                      int(problem != RelayProblem::none) + int(!configured) + int(hosting));
    }
};

// The models need an event loop but no windows, so the test runs on a core application and works
// without a display. The generated file included below is needed because the Q_OBJECT class is
// declared in a source file, not in a header.
QTEST_GUILESS_MAIN(ReceiveSheetsTest)
#include "test_receive_sheets.moc"
