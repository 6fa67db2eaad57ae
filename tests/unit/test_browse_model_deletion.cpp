/*
 * Follows a host deletion from the question to its result, with a fresh Rig in each case so
 * nothing carries over. requestDelete and deleteKey go no further than emitting
 * deleteConfirmationRequested; deleteConfirmed does the deletion. Its result is then read from the
 * message, the row's control, the file list, the saved location and the selection, which have to
 * agree.
 */
#include "browse_model_rig.h"

// Deleting a file from the host: when it is asked and what each outcome shows.
class BrowseModelDeletionTest : public QObject {
    Q_OBJECT

private slots:
    void deleteConfirmation() {
        Rig rig;
        QSignalSpy asked(rig.model.get(), &BrowseModel::deleteConfirmationRequested);
        rig.model->requestDelete("f1");
        QCOMPARE(asked.count(), 0); // nothing loaded, no address yet
        rig.load();
        rig.model->requestDelete("f1");
        QCOMPARE(asked.count(), 1);
        QCOMPARE(asked.first().at(1).toString(), QStringLiteral("Delete from host?"));
        QCOMPARE(
            asked.first().at(2).toString(),
            QStringLiteral("This permanently deletes \"IMG_1.jpg\" on Laptop. Your downloaded copy is not "
                           "affected."));
        // Asking alone must not reach the host; the file goes only after a confirmation.
        QVERIFY(rig.deleted.isEmpty());
    }

    // The Delete key asks only where the file menu offers "Delete from host": for a downloaded file.
    void deleteKeyAsksForDownloadedFiles() {
        Rig rig;
        rig.load();
        QSignalSpy asked(rig.model.get(), &BrowseModel::deleteConfirmationRequested);
        rig.model->deleteKey("f1");
        // An id that is not in the list is ignored silently, just like a listed file without a
        // local copy.
        rig.model->deleteKey("missing");
        QCOMPARE(asked.count(), 0);
        runTask(rig.model->download(rig.hostFiles[0]));
        rig.model->deleteKey("f1");
        QCOMPARE(asked.count(), 1);
        QCOMPARE(asked.first().at(0).toString(), QStringLiteral("f1"));
        QVERIFY(rig.deleted.isEmpty());
    }

    // In the failure rows, the text after the first colon is expected to reach the user unchanged.
    void deleteOutcomes_data() {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("message");
        QTest::newRow("deleted") << "ok"
                                 << "Deleted \"IMG_1.jpg\" on host";
        QTest::newRow("declined") << "plain:Deletion was declined on the host device."
                                  << "Deletion was declined on the host device.";
        QTest::newRow("pairing expired") << "pair:Pairing expired — re-pair."
                                         << "Pairing expired — re-pair.";
        QTest::newRow("not found") << "plain:Delete failed (404)."
                                   << "Delete failed (404).";
        QTest::newRow("time-out") << "net:Connection timed out"
                                  << "Connection timed out";
    }

    void deleteOutcomes() {
        QFETCH(QString, outcome);
        QFETCH(QString, message);
        Rig rig;
        rig.load();
        runTask(rig.model->download(rig.hostFiles[0]));
        // Selecting f1 first lets the last check show that a deleted id also leaves the selection,
        // while a failed deletion keeps it.
        rig.model->longPress("f1");
        // The download above leaves its own message, which would break the exact comparison below.
        rig.messages.clear();
        rig.deleteOutcome = outcome;
        runTask(rig.model->deleteConfirmed(rig.hostFiles[0]));
        QCOMPARE(rig.messages, QStringList{message});
        const bool gone = outcome == "ok";
        QCOMPARE(rig.control("f1"), gone ? QStringLiteral("hidden") : QStringLiteral("Menu"));
        QCOMPARE(rig.model->files()->size(), gone ? 2 : 3);
        QCOMPARE(rig.model->locationOf("f1").has_value(), !gone);
        QCOMPARE(rig.model->selectedIds().contains("f1"), !gone);
    }
};

QTEST_MAIN(BrowseModelDeletionTest)
#include "test_browse_model_deletion.moc"
