/*
 * Checks a delete request against each place it must leave its mark: the reply, the disk, the
 * index with its change signal, and the share history. One test covers a delete that succeeds,
 * with or without the file on disk, and one a delete the file system refuses. Ids are looked up in
 * the index before anything is removed.
 */
#include "host_server_fixture.h"
#include "wire_paths.h"

using protocol::RouteId;

// Deleting a shared file through the host.
class HostServerDeletionTest : public HostServerFixture {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void deleteRemovesFileAndEntry_data() {
        QTest::addColumn<bool>("onDisk");
        QTest::newRow("file on disk") << true;
        QTest::newRow("file already gone") << false;
    }

    void deleteRemovesFileAndEntry() {
        QFETCH(bool, onDisk);
        const QString path = shareDir + QStringLiteral("/docs/notes.txt");
        const QString id = idOf(QStringLiteral("notes.txt"));
        // No refresh is asked for after this, so the host meets an entry whose file is missing and
        // still has to answer 200.
        if (!onDisk)
            QVERIFY(QFile::remove(path));
        QSignalSpy changed(index.get(), &FileIndex::changed);
        const Reply reply = send("POST", testWire::pathText(RouteId::deleteFile) + id, Auth::valid);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray(R"({"ok":true})"));
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!index->fileById(id));
        QCOMPARE(index->fileCount(), 4);
        QVERIFY(changed.count() >= 1);
        // The history keeps who deleted what, as a deletion rather than a download.
        const QList<ShareRecord> log = settings->shareRecords();
        QCOMPARE(log.size(), 1);
        QVERIFY(log.first().deleted);
        QCOMPARE(log.first().fileId, id);
        // The first delete took the id out of the index, so repeating it gives 404 and adds no
        // second record.
        QCOMPARE(send("POST", testWire::pathText(RouteId::deleteFile) + id, Auth::valid).status, 404);
        QCOMPARE(settings->shareRecords().size(), 1);
    }

    void deleteThatFailsIsDeclined() {
        const QString folder = shareDir + QStringLiteral("/docs");
        const QString id = idOf(QStringLiteral("notes.txt"));
        if (!makeUndeletable(folder))
            QSKIP("the folder cannot be made read-only here");
        const Reply reply = send("POST", testWire::pathText(RouteId::deleteFile) + id, Auth::valid);
        // Restored before the first check, because a failing QCOMPARE returns at once and would
        // leave the folder locked for tearDown.
        restoreDeletable(folder);
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.body, QByteArray(R"({"error":"delete_declined"})"));
        QVERIFY(index->fileById(id));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/notes.txt")));
        QVERIFY(settings->shareRecords().isEmpty());
    }
};

QTEST_GUILESS_MAIN(HostServerDeletionTest)
#include "test_host_server_deletion.moc"
