/*
 * Checks a BrowseModel through a Rig whose fields script the other side: the files listed, the
 * outcome of a download, stored records, copies gone from the device. A test sets those fields,
 * loads the list, then drives the model through a row's control, its menu or the selection.
 * Results are read back from the row's state and roles, and from the messages, downloads and
 * openings the Rig has noted. Files and records have to be in place before load(), and a Gate
 * before the download it is to hold. A shut Gate keeps a row in mid-download for inspection; QTRY_
 * compares wait for what follows its opening.
 */
#include "browse_model_rig.h"

// Downloads one at a time and in a batch, their records, the file menu and opening what was saved.
class BrowseModelDownloadsTest : public QObject {
    Q_OBJECT

private slots:
    void singleDownload() {
        Rig rig;
        rig.load();
        QCOMPARE(rig.control("f1"), QStringLiteral("Download"));
        QCOMPARE(rig.role("f1", BrowseModel::ToolTipRole).toString(), QStringLiteral("Download"));

        // With the gate shut the download has started but cannot end, so the state in between can
        // be read without a race.
        Gate gate;
        rig.downloadGate = &gate;
        // A reported 0.0 counts as no value yet: the row gives -1.0 for it, not 0.
        rig.progressSteps = {0.0};
        rig.model->downloadFile("f1");
        QCOMPARE(rig.model->stateOf("f1"), std::optional(DownloadState::downloading));
        QCOMPARE(rig.control("f1"), QStringLiteral("Progress"));
        QCOMPARE(rig.role("f1", BrowseModel::ProgressRole).toDouble(), -1.0); // spins without a value
        gate.open();
        // Opening the gate does not finish the download on the spot, so this compare waits. Those
        // after it do not: they rely on control, tooltip and message being settled by the time the
        // state reads done.
        QTRY_COMPARE(rig.model->stateOf("f1"), std::optional(DownloadState::done));
        QVERIFY(!rig.model->progressOf("f1"));
        QCOMPARE(rig.control("f1"), QStringLiteral("Menu"));
        QCOMPARE(rig.role("f1", BrowseModel::ToolTipRole).toString(), QStringLiteral("Downloaded"));
        QCOMPARE(rig.messages, QStringList{"Saved to /dl/IMG_1.jpg"});
        QCOMPARE(rig.savedMessages.first().path, std::optional<QString>("/dl/IMG_1.jpg"));

        // The message's "Open" opens that copy.
        rig.model->openSaved(ReceiveValues::fromLocation(rig.savedMessages.first()));
        QCOMPARE(rig.opened, QStringList{"open:/dl/IMG_1.jpg"});
    }

    // Both steps are reported before the gate holds the download, so the row shows the later one,
    // 0.5, and not 0.25. Once the download ends there is no progress value left, rather than a
    // full one.
    void progressShown() {
        Rig rig;
        rig.load();
        Gate gate;
        rig.downloadGate = &gate;
        rig.progressSteps = {0.25, 0.5};
        rig.model->downloadFile("f1");
        QCOMPARE(rig.model->progressOf("f1"), std::optional(0.5));
        QCOMPARE(rig.role("f1", BrowseModel::ProgressRole).toDouble(), 0.5);
        gate.open();
        QTRY_VERIFY(!rig.model->progressOf("f1"));
    }

    // The reason a download failed reaches the screen: a hostile host's answer, a full disk.
    void failedDownload_data() {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("message");
        // The word before the colon picks the kind of failure and stays out of the message. A bare
        // "fail" carries no reason, so its message ends after the file name, without a dash.
        QTest::newRow("no reason") << "fail"
                                   << "Download failed: clip.mp4";
        QTest::newRow("host sent too much")
            << "plain:The host sent more than the listed 10 bytes."
            << "Download failed: clip.mp4 — The host sent more than the listed 10 bytes.";
        QTest::newRow("disk full")
            << "fs:Not enough free space in /dl: 15 MB to save."
            << "Download failed: clip.mp4 — Not enough free space in /dl: 15 MB to save.";
    }
    void failedDownload() {
        QFETCH(QString, outcome);
        QFETCH(QString, message);
        Rig rig;
        rig.load();
        rig.downloadOutcome.insert("f2", outcome);
        // hostFiles[1] is f2, the clip.mp4 of the expected messages. runTask() returns once the
        // download is over, so the checks after it need not wait.
        runTask(rig.model->download(rig.hostFiles[1]));
        QCOMPARE(rig.model->stateOf("f2"), std::optional(DownloadState::failed));
        QCOMPARE(rig.control("f2"), QStringLiteral("Retry"));
        QCOMPARE(rig.role("f2", BrowseModel::ToolTipRole).toString(),
                 QStringLiteral("Failed — tap to retry"));
        QCOMPARE(rig.messages, QStringList{message});
        // Pressing the red control tries again.
        rig.downloadOutcome.clear();
        QCOMPARE(rig.model->pressControl("f2"), BrowseReply::Nothing);
        QTRY_COMPARE(rig.model->stateOf("f2"), std::optional(DownloadState::done));
        // The reply tells the caller what is left to do. Nothing means the press was dealt with in
        // the model, here by starting the retry; FileMenu means the file is saved and its menu
        // should be shown.
        QCOMPARE(rig.model->pressControl("f2"), BrowseReply::FileMenu);
    }

    // Without a token the load finds no address to download from. Both ways of fetching then stop
    // before a download call is made. The two attempts leave one message between them, and the row
    // gets no state at all, not even failed.
    void downloadWithoutAddress() {
        Rig rig;
        rig.token.reset();
        rig.load();
        runTask(rig.model->download(rig.hostFiles[0]));
        QVERIFY(!runTask(rig.model->fetchToDevice(rig.hostFiles[0])));
        QCOMPARE(rig.messages, QStringList{"Device is not reachable."});
        QVERIFY(rig.downloadCalls.isEmpty());
        QVERIFY(!rig.model->stateOf("f1"));
    }

    void batch_data() {
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QStringList>("controls");
        // Outcomes and controls run side by side, one entry for each file. The noun in the summary
        // follows the total and not the number saved: "0 of 1 file", but "0 of 2 files".
        QTest::newRow("second of three fails") << QStringList{"ok", "fail", "ok"} << "Downloaded 2 of 3 files"
                                               << QStringList{"Menu", "Retry", "Menu"};
        QTest::newRow("one file") << QStringList{"ok"} << "Downloaded 1 of 1 file" << QStringList{"Menu"};
        QTest::newRow("one file failing")
            << QStringList{"fail"} << "Downloaded 0 of 1 file" << QStringList{"Retry"};
        QTest::newRow("all fail") << QStringList{"fail", "fail"} << "Downloaded 0 of 2 files"
                                  << QStringList{"Retry", "Retry"};
    }

    void batch() {
        QFETCH(QStringList, outcomes);
        QFETCH(QString, summary);
        QFETCH(QStringList, controls);
        Rig rig;
        rig.hostFiles.clear();
        QStringList ids;
        // The last argument counts down with i: 10000, 9999, 9998 for three files. That keeps ids,
        // rows and downloads in the same order, which the compare of downloadCalls with ids below
        // depends on.
        for (int i = 0; i < outcomes.size(); ++i) {
            const QString id = QString("b%1").arg(i);
            // Newest first, so the list order is the order written here.
            rig.hostFiles << file(id, QString("P/file%1.bin").arg(i), 10, 10'000 - i);
            rig.downloadOutcome.insert(id, outcomes[i]);
            ids << id;
        }
        rig.load();
        // The first long press starts the selection and the later ones add to it, so the batch
        // covers the whole list.
        for (const QString &id : ids)
            rig.model->longPress(id);

        // States while the first file is on its way.
        QStringList seenAtFirst;
        // Held at the gate, the first file keeps the others waiting behind it. Without the gate
        // the batch could be over before the controls are read.
        Gate gate;
        rig.downloadGate = &gate;
        rig.model->downloadSelection();
        // Selecting ends when the batch starts, not when it is done: the gate is still shut here.
        QVERIFY(!rig.model->selecting());
        for (const QString &id : ids)
            seenAtFirst << rig.control(id);
        gate.open();
        // The summary is the one message of a batch; its files add no "Saved to" or "Download
        // failed" of their own. It comes at the end, so the controls read after it are final.
        QTRY_COMPARE(rig.messages, QStringList{summary});

        // Three files give Progress, Queued, Queued. With one file the loop adds nothing and
        // Progress stands alone.
        QStringList expectedAtFirst{"Progress"};
        for (int i = 1; i < ids.size(); ++i)
            expectedAtFirst << "Queued";
        QCOMPARE(seenAtFirst, expectedAtFirst);
        QStringList after;
        for (const QString &id : ids)
            after << rig.control(id);
        QCOMPARE(after, controls);
        // A failed file does not stop those behind it: in "second of three fails" the third is
        // still fetched, and no file is tried twice.
        QCOMPARE(rig.downloadCalls, ids);
        QCOMPARE(rig.mostInFlight, 1);
        QCOMPARE(rig.model->selectedCount(), 0);
        QCOMPARE(rig.role(ids[0], BrowseModel::ToolTipRole).toString(),
                 outcomes[0] == "ok" ? QStringLiteral("Downloaded")
                                     : QStringLiteral("Failed — tap to retry"));
    }

    // f1 and f3 are selected, then the search for "IMG" leaves f1 listed and hides f3. The total
    // counts what the batch took on, so the summary says 1 of 1 and not 1 of 2.
    void queuedTooltipAndHiddenSelection() {
        Rig rig;
        rig.load();
        rig.model->longPress("f1");
        rig.model->toggle("f3");
        rig.model->setQuery("IMG");
        Gate gate;
        rig.downloadGate = &gate;
        rig.model->downloadSelection();
        gate.open();
        QTRY_COMPARE(rig.messages, QStringList{"Downloaded 1 of 1 file"});
        // The selected file the search hid was left alone.
        QCOMPARE(rig.downloadCalls, QStringList{"f1"});
        QVERIFY(!rig.model->stateOf("f3"));
    }

    // Selecting is on with nothing picked. The call then changes nothing: there is no "0 of 0"
    // summary, and selecting stays on so that files can still be picked.
    void batchNeedsSelection() {
        Rig rig;
        rig.load();
        rig.model->startSelecting();
        rig.model->downloadSelection();
        QVERIFY(rig.messages.isEmpty());
        QVERIFY(rig.model->selecting());
    }

    void restoreFromRecords_data() {
        QTest::addColumn<QString>("sig");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("shown");
        // f1 is 100 bytes, modified at 3000 ms.
        QTest::newRow("unchanged") << "3000:100"
                                   << "/dl/IMG_1.jpg"
                                   << "Menu"
                                   << "/dl/IMG_1.jpg";
        // A record that holds no place still marks the file as downloaded. The file's own name is
        // then shown where the path would be.
        QTest::newRow("signature only (older form)") << "3000:100"
                                                     << ""
                                                     << "Menu"
                                                     << "IMG_1.jpg";
        // One differing half of the signature is enough to set the record aside. The file now
        // reads 3000:100, so neither 3000:101 nor 3001:100 matches, and the row offers a first
        // download with no location.
        QTest::newRow("size changed") << "3000:101"
                                      << "/dl/IMG_1.jpg"
                                      << "Download"
                                      << "";
        QTest::newRow("modified changed") << "3001:100"
                                          << "/dl/IMG_1.jpg"
                                          << "Download"
                                          << "";
    }

    void restoreFromRecords() {
        QFETCH(QString, sig);
        QFETCH(QString, display);
        QFETCH(QString, control);
        QFETCH(QString, shown);
        Rig rig;
        DownloadRecord record{sig, display, std::nullopt, std::nullopt};
        // The older form has neither display text nor path, so the path stays unset for it. The
        // other rows use the same text for both.
        if (!display.isEmpty())
            record.path = display;
        rig.records.insert("f1", record);
        rig.load();
        QCOMPARE(rig.control("f1"), control);
        // f2 has no record and must stay at Download whatever the record of f1 says.
        QCOMPARE(rig.control("f2"), QStringLiteral("Download"));
        // A file without a location reads as empty text here, which is what the two rows with a
        // changed signature expect.
        QCOMPARE(rig.model->locationOf("f1").value_or(SavedLocation{}).display, shown);
    }

    // A saved copy deleted on this device is no longer shown as downloaded, whether it went before the
    // page loaded or while it was open; the row offers to download it again.
    void deletedCopyIsOfferedAgain_data() {
        QTest::addColumn<bool>("goneBeforeLoading");
        QTest::newRow("gone before loading") << true;
        QTest::newRow("gone while the page is open") << false;
    }
    void deletedCopyIsOfferedAgain() {
        QFETCH(bool, goneBeforeLoading);
        Rig rig;
        rig.records.insert("f1", DownloadRecord{"3000:100", "/dl/IMG_1.jpg", "/dl/IMG_1.jpg", std::nullopt});
        if (goneBeforeLoading)
            rig.goneCopies.insert("/dl/IMG_1.jpg");
        rig.load();
        // On an open page it is the press that finds the copy gone. It answers Nothing and leaves
        // a message in place of the menu, and the row turns to Again.
        if (!goneBeforeLoading) {
            QCOMPARE(rig.control("f1"), QStringLiteral("Menu"));
            rig.goneCopies.insert("/dl/IMG_1.jpg");
            QCOMPARE(rig.model->pressControl("f1"), BrowseReply::Nothing);
            QCOMPARE(rig.messages, QStringList{"IMG_1.jpg is no longer on this device"});
        }
        QCOMPARE(rig.control("f1"), QStringLiteral("Again"));
        QCOMPARE(rig.role("f1", BrowseModel::ToolTipRole).toString(), QStringLiteral("Download again"));
        QVERIFY(rig.model->fileMenu("f1").isEmpty());
        QVERIFY(rig.opened.isEmpty());
        // Pressing it fetches a new copy, which is then the one shown.
        QCOMPARE(rig.model->pressControl("f1"), BrowseReply::Nothing);
        QTRY_COMPARE(rig.control("f1"), QStringLiteral("Menu"));
        // One call in both cases: on the open page, the press that found the copy gone did not
        // start a download by itself.
        QCOMPARE(rig.downloadCalls, QStringList{"f1"});
    }

    // "Open file" on a copy deleted since the menu was built says so rather than trying to open it.
    void openingADeletedCopySaysItIsGone() {
        Rig rig;
        rig.load();
        runTask(rig.model->download(rig.hostFiles[0]));
        // Drops the "Saved to" message, so that the list holds just what the menu choice says.
        rig.messages.clear();
        rig.goneCopies.insert("/dl/IMG_1.jpg");
        rig.model->chooseFromMenu("f1", "open");
        QVERIFY(rig.opened.isEmpty());
        QCOMPARE(rig.messages, QStringList{"IMG_1.jpg is no longer on this device"});
        QCOMPARE(rig.control("f1"), QStringLiteral("Again"));
    }

    // A reload can mark a file as saved from its record, but a changed signature does not take
    // away a mark made during the visit. Here f1 was fetched as 3000:100 and is listed again as
    // 3000:999, yet keeps its menu. In restoreFromRecords a changed size gives Download, because
    // there the model had no state for the file yet.
    void restoreNeverRemoves() {
        Rig rig;
        rig.load();
        runTask(rig.model->download(rig.hostFiles[0]));
        // The host's file changes after it was fetched during this visit; it stays ticked here.
        rig.hostFiles[0].size = 999;
        rig.load();
        QCOMPARE(rig.control("f1"), QStringLiteral("Menu"));
    }

    // Microseconds are cut to milliseconds, not rounded: 1700000000123999 gives 1700000000123,
    // where rounding would give ...124. Records are matched by this text, so another form would
    // make saved copies look changed.
    void signatureForm() {
        SharedFile f = file("x", "P/x", 42);
        f.modified = Instant::fromMicros(1'700'000'000'123'999);
        QCOMPARE(BrowseModel::signatureOf(f), QStringLiteral("1700000000123:42"));
    }

    void fileMenu() {
        Rig rig;
        rig.load();
        QVERIFY(rig.model->fileMenu("f1").isEmpty());
        runTask(rig.model->download(rig.hostFiles[0]));
        QStringList entries;
        for (const QVariant &item : rig.model->fileMenu("f1"))
            entries << item.toMap().value("label").toString() + "=" + item.toMap().value("value").toString();
        // The part after the equals sign is the value chooseFromMenu() takes. The order of the
        // entries is checked as well.
        QCOMPARE(entries, (QStringList{"Open file=open", "Open containing folder=folder",
                                       "Download again=again", "Delete from host=delete"}));

        rig.model->chooseFromMenu("f1", "open");
        rig.model->chooseFromMenu("f1", "folder");
        // Both choices pass on the path of the saved file; "folder" does not cut it down to the
        // directory.
        QCOMPARE(rig.opened, (QStringList{"open:/dl/IMG_1.jpg", "folder:/dl/IMG_1.jpg"}));

        // A second copy under a new name; "Open file" then opens that one.
        rig.model->chooseFromMenu("f1", "again");
        // The first message came from the download at the top, so a size of 2 means the second
        // copy has been saved.
        QTRY_COMPARE(rig.messages.size(), 2);
        QCOMPARE(rig.messages.last(), QStringLiteral("Saved to /dl/1-IMG_1.jpg"));
        rig.model->chooseFromMenu("f1", "open");
        QCOMPARE(rig.opened.last(), QStringLiteral("open:/dl/1-IMG_1.jpg"));
    }

    void safeOpenFailures_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::newRow("no program") << "plain:No application can open this file."
                                    << "Could not open: No application can open this file.";
        QTest::newRow("file gone") << "fs:No such file"
                                   << "Could not open: No such file";
    }

    void safeOpenFailures() {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        Rig rig;
        rig.load();
        runTask(rig.model->download(rig.hostFiles[0]));
        rig.messages.clear();
        // The copy is not among goneCopies, so it passes for present and the failure comes from
        // the opening itself. That is why "No such file" gives a "Could not open" message here and
        // not "no longer on this device".
        rig.openOutcome = failure;
        rig.model->chooseFromMenu("f1", "folder");
        QCOMPARE(rig.messages, QStringList{message});
    }
};

// Makes the application whose event loop the QTRY_ compares turn, then runs the slots, once per
// data row where a slot has a _data partner.
QTEST_MAIN(BrowseModelDownloadsTest)
#include "test_browse_model_downloads.moc"
