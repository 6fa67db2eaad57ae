/*
 * Checks how a BrowseModel finds an address that answers, and what it does with answers that come
 * late. Candidate addresses are given an outcome in the Rig; the model tries them in order and
 * ends up showing a list, an empty page or an error. Other tests hold a listing, a download or a
 * deletion at a Gate, then load again, close the page or destroy the model before opening it. Both
 * sides are compared: what the model shows, and the calls and messages the Rig noted. Where
 * nothing should happen there is no change to wait for, so those tests let the event loop run for
 * 20 ms first.
 */
#include "browse_model_rig.h"

// Loading a device's file list, its errors and retries, and what arrives after the page closed.
class BrowseModelLoadingTest : public QObject {
    Q_OBJECT

private slots:
    void loadSequence_data() {
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("error");
        const QString lan = "http://lan:8723";
        const QString relay = "https://relay" + QString::fromLatin1(testWire::relayBase("a0000001"));
        const QString loadFailed =
            "Could not load files. The sharing device may be offline or its app is in the background.\n\n";
        // The number noted after the @ depends on the place in the list: 8000 while another
        // candidate follows, 30000 for the last one, which includes a candidate that stands alone.
        QTest::newRow("first candidate answers") << true << QStringList{lan, relay} << QStringList{"ok", "ok"}
                                                 << QStringList{lan + "@8000"} << lan << "";
        // A failure in the network moves the trial on to the next address, and the one that
        // answers becomes the active one.
        QTest::newRow("silent LAN gives way to the relay")
            << true << QStringList{lan, relay} << QStringList{"net:Connection timed out", "ok"}
            << QStringList{lan + "@8000", relay + "@30000"} << relay << "";
        // A refusal is an answer from the host, so the relay is not asked although it would say
        // "ok". The message stands alone, without the general text about a device that may be
        // offline.
        QTest::newRow("refused token ends the trial")
            << true << QStringList{lan, relay} << QStringList{"refused:Pairing expired — re-pair.", "ok"}
            << QStringList{lan + "@8000"} << ""
            << "Pairing expired — re-pair.";
        // When the whole list fails, the reason shown is that of the last candidate, behind the
        // general text. The "Connection refused" of the first is not shown.
        QTest::newRow("every candidate fails, last with a message")
            << true << QStringList{lan, relay}
            << QStringList{"net:Connection refused", "plain:Host is offline."}
            << QStringList{lan + "@8000", relay + "@30000"} << "" << loadFailed + "Host is offline.";
        QTest::newRow("single candidate fails in the network")
            << true << QStringList{lan} << QStringList{"net:Connection refused"}
            << QStringList{lan + "@30000"} << "" << loadFailed + "Connection refused";
        QTest::newRow("other status")
            << true << QStringList{relay} << QStringList{"plain:Could not load files (500)."}
            << QStringList{relay + "@30000"} << "" << loadFailed + "Could not load files (500).";
        // The same host answers at every address; its own words say what went wrong, alone.
        QTest::newRow("host sends too much")
            << true << QStringList{lan, relay}
            << QStringList{"large:The host sent more than 64 MiB for its file list.", "ok"}
            << QStringList{lan + "@8000"} << ""
            << "The host sent more than 64 MiB for its file list.";
        // The token is looked at before any address: the candidate would answer, yet no call is
        // made.
        QTest::newRow("not paired") << false << QStringList{lan} << QStringList{"ok"} << QStringList{} << ""
                                    << "Not paired with this device.";
        QTest::newRow("no address") << true << QStringList{} << QStringList{} << QStringList{} << ""
                                    << "Device is offline and no internet relay is set up.";
    }

    void loadSequence() {
        QFETCH(bool, paired);
        QFETCH(QStringList, candidates);
        QFETCH(QStringList, outcomes);
        QFETCH(QStringList, calls);
        QFETCH(QString, active);
        QFETCH(QString, error);
        Rig rig;
        if (!paired)
            rig.token.reset();
        rig.candidates = candidates;
        // Outcomes are matched to candidates by position, so a data row needs at least as many
        // outcomes as candidates.
        for (int i = 0; i < candidates.size(); ++i)
            rig.listOutcome.insert(candidates[i], outcomes[i]);
        rig.load();
        QCOMPARE(rig.listCalls, calls);
        // No active address reads as empty text here, so "" in a data row means that none was
        // kept.
        QCOMPARE(rig.model->activeBaseUrl().value_or(QString()), active);
        QCOMPARE(rig.model->errorText(), error);
        QCOMPARE(rig.model->body(), error.isEmpty() ? BrowseBody::List : BrowseBody::Error);
        if (error.isEmpty()) {
            QCOMPARE(rig.model->token().value_or(QString()), QStringLiteral("tok"));
            QCOMPARE(rig.model->files()->size(), 3);
        }
    }

    // "Retry" only where trying again can work: a refused pairing needs pairing again, not a retry.
    void retryOfferedOnlyWhereItCanHelp_data() {
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("retry");
        QTest::newRow("token refused") << true << "refused:Pairing expired — re-pair." << false;
        QTest::newRow("not paired") << false << "ok" << false;
        QTest::newRow("unreachable") << true << "net:Connection refused" << true;
        QTest::newRow("host error") << true << "plain:Could not load files (500)." << true;
        // Nothing went wrong here, so there is nothing to retry.
        QTest::newRow("listed") << true << "ok" << false;
    }

    void retryOfferedOnlyWhereItCanHelp() {
        QFETCH(bool, paired);
        QFETCH(QString, outcome);
        QFETCH(bool, retry);
        Rig rig;
        if (!paired)
            rig.token.reset();
        // The candidates share one outcome, so the result does not hang on which of them is asked
        // last. as_const keeps the loop from detaching the list.
        for (const QString &candidate : std::as_const(rig.candidates))
            rig.listOutcome.insert(candidate, outcome);
        rig.load();
        QCOMPARE(rig.model->retryHelps(), retry);
    }

    void failedReloadKeepsAddress() {
        Rig rig;
        rig.load();
        // Both candidates have to fail. If the second still answered, the load would move on to it
        // and there would be no error to look at.
        rig.listOutcome.insert(rig.candidates[0], "net:Connection refused");
        rig.listOutcome.insert(rig.candidates[1], "net:Connection refused");
        rig.load();
        QCOMPARE(rig.model->body(), BrowseBody::Error);
        QCOMPARE(rig.model->activeBaseUrl(), std::optional<QString>(rig.candidates[0]));
        // Downloads still go to the address that answered last.
        QVERIFY(runTask(rig.model->fetchToDevice(rig.hostFiles[0])).has_value());
    }

    void spinnerWhileLoading() {
        Rig rig;
        Gate gate;
        rig.listGate = &gate;
        QSignalSpy changed(rig.model.get(), &BrowseModel::changed);
        // reload() starts the load and returns. load() waits for the end, which cannot come while
        // the gate is shut.
        rig.model->reload();
        QCOMPARE(rig.model->body(), BrowseBody::Loading);
        QVERIFY(!rig.model->files().has_value());
        gate.open();
        QTRY_COMPARE(rig.model->body(), BrowseBody::List);
        // A lower bound: a view has to hear of the spinner and of the list, and further signals
        // are allowed.
        QVERIFY(changed.count() >= 2);
    }

    // The first load is held at its gate while a second one runs to its end with two files. The
    // late answer would bring three, whether it holds the list as it was at the start or the one
    // with f9 added. A count that stays at 2 therefore shows it was dropped.
    void newerLoadWins() {
        Rig rig;
        Gate first;
        rig.listGate = &first;
        rig.model->reload();
        // Clears the gate for the second load alone; the first is already waiting at it and stays
        // there until first.open().
        rig.listGate = nullptr;
        rig.hostFiles.removeLast();
        rig.load();
        QCOMPARE(rig.model->files()->size(), 2);
        rig.hostFiles.append(file("f9", "X/late.txt"));
        first.open();
        QTest::qWait(20);
        QCOMPARE(rig.model->files()->size(), 2);
    }

    void emptyTexts() {
        Rig rig;
        rig.hostFiles.clear();
        rig.load();
        QCOMPARE(rig.model->body(), BrowseBody::Empty);
        QCOMPARE(rig.model->emptyText(), QStringLiteral("No files shared here yet."));
        rig.hostFiles = {file("f1", "DCIM/a.jpg")};
        rig.load();
        // The one file is filtered out, so the body is Empty as before, but the text tells a
        // search without matches from a host without files. Clearing the query brings the row back
        // without another load.
        rig.model->setQuery("zzz");
        QCOMPARE(rig.model->body(), BrowseBody::Empty);
        QCOMPARE(rig.model->emptyText(), QStringLiteral("No matches."));
        rig.model->setQuery("");
        QCOMPARE(rig.model->body(), BrowseBody::List);
        QCOMPARE(rig.model->rowCount(), 1);
    }

    // Whatever arrives after the page closed leaves the page as it was.
    void closedPageIgnoresResults() {
        Rig rig;
        Gate listing;
        rig.listGate = &listing;
        rig.model->reload();
        rig.model->close();
        listing.open();
        // Gives the late listing its chance to arrive. Without the wait the checks would pass
        // before anything had come.
        QTest::qWait(20);
        QVERIFY(!rig.model->files().has_value());
        QVERIFY(!rig.model->activeBaseUrl().has_value());

        Rig second;
        second.load();
        Gate fetching;
        second.downloadGate = &fetching;
        second.model->downloadFile("f1");
        second.model->close();
        fetching.open();
        QTest::qWait(20);
        // The state stays where it was when the page closed: the result of the fetch is no longer
        // taken in, so the row turns neither done nor failed.
        QCOMPARE(second.model->stateOf("f1"), std::optional(DownloadState::downloading));
        QVERIFY(second.messages.isEmpty());
        QCOMPARE(second.downloadCalls, QStringList{"f1"}); // the fetch itself completed
    }

    // Three files are selected and the first is at the gate when the page closes. The model runs
    // this batch itself, so the other two are not started: one call, not three, and no summary.
    void batchEndsWhenPageCloses() {
        Rig rig;
        rig.load();
        rig.model->selectAll();
        Gate gate;
        rig.downloadGate = &gate;
        rig.model->downloadSelection();
        rig.model->close();
        gate.open();
        QTest::qWait(20);
        QCOMPARE(rig.downloadCalls.size(), 1);
        QVERIFY(rig.messages.isEmpty());
    }

    // Handed to the transfers, a batch is theirs: closing the page stops none of it.
    void handedOverBatchGoesOnWhenPageCloses() {
        Rig rig;
        rig.transfersOwnBatches = true;
        // The flag is set first, so the backend given to the model here is made with it in force.
        rig.model->setBackend(rig.backend());
        rig.load();
        rig.model->selectAll();
        Gate gate;
        rig.downloadGate = &gate;
        rig.model->downloadSelection();
        rig.model->close();
        gate.open();
        QTest::qWait(20);
        // One batch with the whole list was handed over, and each of its files was fetched,
        // against a single call in batchEndsWhenPageCloses. The closed page still tells no
        // summary.
        QCOMPARE(rig.batches.size(), 1);
        QCOMPARE(rig.batches.at(0).size(), rig.hostFiles.size());
        QCOMPARE(rig.downloadCalls.size(), rig.hostFiles.size());
        QVERIFY(rig.messages.isEmpty());
    }

    // A download still running from an earlier visit (or a batch, or the automatic pass) shows on the
    // page opened again, and the page follows it to its end.
    void reopenedPageShowsARunningDownload() {
        Rig rig;
        // Has to be set before load(), which is where the page learns of running downloads.
        rig.runningElsewhere.insert("f2", 0.5);
        Gate gate;
        rig.downloadGate = &gate;
        rig.load();
        QCOMPARE(rig.model->stateOf("f2"), std::optional(DownloadState::downloading));
        QCOMPARE(rig.control("f2"), QString("Progress"));
        // No line of this test asks for a download: the call comes from the load, which joins the
        // one already running so that the page hears of its end.
        QCOMPARE(rig.downloadCalls, QStringList{"f2"});
        gate.open();
        QTRY_COMPARE(rig.model->stateOf("f2"), std::optional(DownloadState::done));
    }

    // A download that waits for its host says so on its row, not only in a spinning ring.
    void runningRowSaysWhatItWaitsFor() {
        Rig rig;
        rig.load();
        Gate gate;
        rig.downloadGate = &gate;
        rig.transferStatus.insert("f1", QStringLiteral("Waiting for Studio PC…"));
        rig.progressSteps = {0.5};
        rig.model->downloadFile("f1");
        // Looks the row up by file id and reads its subtitle afresh at each call. A file that is
        // not listed gives empty text, which fails the first check below.
        const auto detail = [&] {
            for (int row = 0; row < rig.model->rowCount(); ++row)
                if (rig.model->fileIdAt(row) == "f1")
                    return rig.model->data(rig.model->index(row), BrowseModel::SubtitleRole).toString();
            return QString();
        };
        // The status stands at the end of the subtitle, behind a separating dot. The subtitle is
        // printed if the check fails.
        QVERIFY2(detail().endsWith(QStringLiteral(" · Waiting for Studio PC…")), qPrintable(detail()));
        gate.open();
        QTRY_COMPARE(rig.model->stateOf("f1"), std::optional(DownloadState::done));
        // The status belongs to the running download and has to leave the row with it.
        QVERIFY(!detail().contains(QStringLiteral("Waiting")));
    }

    // A deletion differs from a download here: its outcome is still told. The model is destroyed,
    // not just closed, before the gate opens, so the message cannot depend on the model being
    // there.
    void deletionToldAfterPageCloses() {
        Rig rig;
        rig.load();
        Gate gate;
        rig.deleteGate = &gate;
        rig.model->confirmDelete("f1");
        rig.model.reset();
        gate.open();
        QTRY_COMPARE(rig.messages, QStringList{"Deleted \"IMG_1.jpg\" on host"});
    }

    // The page object may be gone entirely while requests run; nothing may touch it then.
    void destroyedPageIgnoresResults() {
        Rig rig;
        Gate listing;
        rig.listGate = &listing;
        rig.model->reload();
        rig.model.reset();
        listing.open();
        // Nothing is compared in this half. It passes if the listing can come back without
        // reaching into the destroyed model.
        QTest::qWait(20);

        Rig second;
        second.load();
        Gate fetching;
        second.downloadGate = &fetching;
        second.progressSteps = {};
        second.model->selectAll();
        second.model->downloadSelection();
        // Starts f3 on its own while it is also waiting in the batch, so that two downloads of
        // different origin are under way when the model goes.
        second.model->downloadFile("f3");
        second.model.reset();
        fetching.open();
        QTest::qWait(20);
        // f1 is the batch's first file and f3 the separate download. f2 was still waiting its
        // turn, and the batch ended with the model, so it was not asked for.
        QCOMPARE(second.downloadCalls, (QStringList{"f1", "f3"}));
        QVERIFY(second.messages.isEmpty());
    }
};

QTEST_MAIN(BrowseModelLoadingTest)
#include "test_browse_model_loading.moc"
