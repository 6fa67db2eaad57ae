/*
 * Checks the text forms and value rules of the model types, with mostly data-driven tests that
 * call them directly and need no network or event loop. A record usually goes through both halves
 * of a type: it is written to JSON, compared byte for byte with a literal, read back and compared
 * with the value it began as. Malformed input is fed only to the readers, which must answer with
 * an empty optional and never with a half-filled record. The literals stand for forms already
 * stored or sent, so a changed literal means that older data reads differently. The tests share no
 * state and may run in any order.
 */
#include "models/download_record.h"
#include "models/instant.h"
#include "models/monitored_folder.h"
#include "models/peer.h"
#include "models/share_record.h"
#include "models/shared_file.h"
#include "utils/format.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

class RecordsTest : public QObject {
    Q_OBJECT
private slots:
    // Rows sit on both sides of the borders where the unit or the number of digits changes. Below
    // 1024 the bytes are shown as they are; above, a value under 10 has one decimal and a larger
    // one has none.
    void humanSizeBorders_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("512") << qint64(512) << "512 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // 10239 / 1024 is 9.999, still under 10, so it keeps its decimal and rounds to "10.0 KB".
        // One byte more is exactly 10 and is written without a decimal.
        QTest::newRow("10239 rounds with one digit") << qint64(10239) << "10.0 KB";
        QTest::newRow("10240") << qint64(10240) << "10 KB";
        QTest::newRow("1 MiB") << qint64(1048576) << "1.0 MB";
        // 1048064 / 1024 is 1023.5. The unit is chosen before rounding, so the text is "1024 KB"
        // and not "1.0 MB".
        QTest::newRow("1023.5 KiB rounds up") << qint64(1048064) << "1024 KB";
        QTest::newRow("5 GiB") << qint64(5) * 1024 * 1024 * 1024 << "5.0 GB";
        // TB is the largest unit, so 2048 TiB keeps counting in it. The leading qint64 makes the
        // whole product 64 bits wide; a product of plain int factors would overflow.
        QTest::newRow("2048 TiB stays in TB") << qint64(2048) * 1024 * 1024 * 1024 * 1024 << "2048 TB";
    }
    void humanSizeBorders() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(humanSize(bytes), text);
    }

    // The two paths differ only in the case of the drive letter. An id is sixteen lower-case hex
    // digits, and the pattern is anchored at both ends so that a longer or shorter id fails.
    void idForPathIsCaseSensitive() {
        const QString a = SharedFile::idForPath(QStringLiteral("C:\\Users\\a\\b.txt"));
        const QString b = SharedFile::idForPath(QStringLiteral("c:\\Users\\a\\b.txt"));
        QVERIFY(a != b);
        const QRegularExpression hex16(QStringLiteral("^[0-9a-f]{16}$"));
        QVERIFY(hex16.match(a).hasMatch());
        QVERIFY(hex16.match(b).hasMatch());
        // First 16 digits of SHA-1("/tmp/a") computed independently.
        QCOMPARE(SharedFile::idForPath(QStringLiteral("/tmp/a")), QStringLiteral("c1ec8028549d000c"));
    }

    // Pairs of paths whose ids must be equal or must differ; each is read as a Windows or a POSIX path.
    void idForPathNormalForm_data() {
        QTest::addColumn<bool>("windowsA");
        QTest::addColumn<QString>("a");
        QTest::addColumn<bool>("windowsB");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("windows: slashes")
            << true << "C:/Users/a/b.txt" << true << "C:\\Users\\a\\b.txt" << true;
        QTest::newRow("windows: mixed")
            << true << "C:\\Users/a\\b.txt" << true << "C:/Users\\a/b.txt" << true;
        // Turning the slash around leaves two backslashes in a row, C:\Photos\\a.jpg, which must
        // shrink to one for the id to equal that of the plain path.
        QTest::newRow("windows: folder typed with a trailing separator")
            << true << "C:\\Photos\\/a.jpg" << true << "C:\\Photos\\a.jpg" << true;
        QTest::newRow("windows: network path")
            << true << "//nas/share/a.jpg" << true << "\\\\nas\\share\\a.jpg" << true;
        // The pair of backslashes that opens a network path is the exception to the shrinking.
        // Were it reduced as well, \\nas\share and \nas\share would get the same id and one file
        // could be taken for the other.
        QTest::newRow("windows: a network path is not a local one")
            << true << "\\\\nas\\share\\a.jpg" << true << "\\nas\\share\\a.jpg" << false;
        QTest::newRow("windows: case is kept")
            << true << "C:/Users/a/b.txt" << true << "c:/Users/a/b.txt" << false;
        // The second path is read as POSIX, where nothing is rewritten, so equal ids prove that
        // the first was hashed with backslashes.
        QTest::newRow("windows: the normal form has backslashes")
            << true << "C:/Users/a/b.txt" << false << "C:\\Users\\a\\b.txt" << true;
        QTest::newRow("posix: a backslash is part of a name")
            << false << "/tmp/a\\b" << false << "/tmp/a/b" << false;
        QTest::newRow("posix: taken as given") << false << "/tmp//a" << false << "/tmp/a" << false;
    }
    // Compares the equality of the two ids with the expected flag, so one check serves rows that
    // must match and rows that must differ.
    void idForPathNormalForm() {
        QFETCH(bool, windowsA);
        QFETCH(QString, a);
        QFETCH(bool, windowsB);
        QFETCH(QString, b);
        QFETCH(bool, same);
        const auto style = [](bool windows) {
            return windows ? SharedFile::PathStyle::windows : SharedFile::PathStyle::posix;
        };
        QCOMPARE(SharedFile::idForPath(a, style(windowsA)) == SharedFile::idForPath(b, style(windowsB)),
                 same);
    }

    // The fraction has three digits when the microseconds are a multiple of 1000 and six
    // otherwise: 345000 gives .345, 345678 gives .345678. Each row is also parsed back, so the
    // texts must lose nothing.
    void isoForms_data() {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("iso");
        QTest::newRow("whole second") << qint64(1714555812) * 1000000 << "2024-05-01T09:30:12.000Z";
        QTest::newRow("milliseconds") << qint64(1714555812345) * 1000 << "2024-05-01T09:30:12.345Z";
        QTest::newRow("microseconds") << qint64(1714555812345678) << "2024-05-01T09:30:12.345678Z";
        QTest::newRow("micro only") << qint64(1714555812000001) << "2024-05-01T09:30:12.000001Z";
        // Minus 1500 microseconds lies 1.5 ms before the epoch. The second has to be rounded down
        // to -1, leaving 998500 microseconds; division that rounds towards zero would give second
        // 0 and a negative fraction.
        QTest::newRow("before epoch") << qint64(-1500) << "1969-12-31T23:59:59.998500Z";
        QTest::newRow("leap day") << qint64(1709251199999000) << "2024-02-29T23:59:59.999Z";
        // The year 999 is padded to four digits, without which the text would not have the form
        // the parser takes.
        QTest::newRow("three-digit year") << qint64(-30641662554994000) << "0999-01-02T03:04:05.006Z";
        QTest::newRow("last representable") << qint64(253402300799999999) << "9999-12-31T23:59:59.999999Z";
    }
    void isoForms() {
        QFETCH(qint64, micros);
        QFETCH(QString, iso);
        QCOMPARE(Instant::fromMicros(micros).toIso8601(), iso);
        const auto parsed = Instant::parseIso8601(iso);
        QVERIFY(parsed);
        QCOMPARE(parsed->micros, micros);
    }
    // Minus one marks a text that must be refused. It would itself be a valid instant, one
    // microsecond before the epoch, so no accepted row may use it as its result.
    void isoParsing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros"); // -1: rejected
        QTest::newRow("no fraction") << "2024-05-01T09:30:12Z" << qint64(1714555812) * 1000000;
        // 11:30:12.5 at two hours ahead of UTC is 09:30:12.5 UTC, hence the same second as the row
        // above plus 500000 microseconds.
        QTest::newRow("offset") << "2024-05-01T11:30:12.5+02:00" << qint64(1714555812500000);
        // Digits past the sixth are cut and not rounded: .123456789 becomes 123456, where rounding
        // would give 123457.
        QTest::newRow("nanoseconds cut") << "2024-05-01T09:30:12.123456789Z" << qint64(1714555812123456);
        QTest::newRow("garbage") << "yesterday" << qint64(-1);
        QTest::newRow("bad month") << "2024-13-01T09:30:12Z" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
    }
    void isoParsing() {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        const auto parsed = Instant::parseIso8601(text);
        if (micros == -1) {
            QVERIFY(!parsed);
        } else {
            QVERIFY(parsed);
            QCOMPARE(parsed->micros, micros);
        }
    }

    // The quotes in the name force the writer to escape them. Key order is checked on the raw
    // bytes, because a QJsonObject sorts its keys and would hide the order in which they were
    // written.
    void sharedFileRoundTrip() {
        const SharedFile file{SharedFile::idForPath(QStringLiteral("/srv/Photos/a \"b\".jpg")),
                              QStringLiteral("/srv/Photos/a \"b\".jpg"),
                              QStringLiteral("Photos/a \"b\".jpg"),
                              QStringLiteral("a \"b\".jpg"),
                              1234567,
                              Instant::fromMicros(1714555812345678)};
        const QByteArray json = file.toClientJson();
        QVERIFY(json.startsWith("{\"id\":"));
        QVERIFY(json.indexOf("\"path\"") < json.indexOf("\"name\""));
        QVERIFY(json.indexOf("\"size\"") < json.indexOf("\"modified\""));
        const auto back = SharedFile::fromClientJson(QJsonDocument::fromJson(json).object());
        QVERIFY(back);
        SharedFile expected = file;
        // The form sent to clients leaves out the path on the host's disk, so the file read back
        // has it empty while the other fields must be equal.
        expected.absolutePath.clear();
        QCOMPARE(*back, expected);
    }
    void sharedFileRejectsMistypedFields_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("size as string")
            << QByteArray(R"({"id":"a","path":"p","name":"n","size":"1","modified":"2024-05-01T09:30:12Z"})");
        QTest::newRow("fractional size")
            << QByteArray(R"({"id":"a","path":"p","name":"n","size":1.5,"modified":"2024-05-01T09:30:12Z"})");
        // Beyond what a 64-bit size holds: refused, never converted.
        QTest::newRow("size beyond 64 bits") << QByteArray(
            R"({"id":"a","path":"p","name":"n","size":1e300,"modified":"2024-05-01T09:30:12Z"})");
        // 2^63 is one more than the largest qint64, 9223372036854775807, so this is the smallest
        // whole size that has to be refused.
        QTest::newRow("size of 2^63") << QByteArray(
            R"({"id":"a","path":"p","name":"n","size":9223372036854775808,"modified":"2024-05-01T09:30:12Z"})");
        QTest::newRow("missing id") << QByteArray(
            R"({"path":"p","name":"n","size":1,"modified":"2024-05-01T09:30:12Z"})");
        QTest::newRow("bad date") << QByteArray(
            R"({"id":"a","path":"p","name":"n","size":1,"modified":"soon"})");
    }
    void sharedFileRejectsMistypedFields() {
        QFETCH(QByteArray, json);
        QVERIFY(!SharedFile::fromClientJson(QJsonDocument::fromJson(json).object()));
    }

    void peerStoredForm() {
        const Peer peer{QStringLiteral("0a1b2c3d"), QStringLiteral("Laptop"), QStringLiteral("192.168.1.5"),
                        8723, true};
        QCOMPARE(peer.toJsonText(),
                 QByteArray(R"({"id":"0a1b2c3d","name":"Laptop","host":"192.168.1.5","port":8723})"));
        QCOMPARE(peer.baseUrl(), QStringLiteral("https://192.168.1.5:8723"));
        const auto back = Peer::fromJsonText(peer.toJsonText());
        QVERIFY(back);
        // Whether a peer is on the local network is not part of the stored text: the peer above
        // was made with true and comes back with false.
        QVERIFY(!back->onLan);
        QVERIFY(!Peer::fromJsonText(R"({"id":"x","name":"n","host":"h"})"));
        QVERIFY(!Peer::fromJsonText(R"({"id":"x","name":"n","host":"h","port":"8723"})"));
        QVERIFY(!Peer::fromJsonText("not json"));
    }
    // The range must be checked before the number is narrowed. Cut to 16 bits, 65536 would turn
    // into 0 and -1 into 65535, which looks like a real port.
    void peerRejectsPortsOutOfRange_data() {
        QTest::addColumn<QByteArray>("port");
        QTest::newRow("beyond any integer") << QByteArray("1e300");
        QTest::newRow("far below zero") << QByteArray("-1e300");
        QTest::newRow("one past the last port") << QByteArray("65536");
        QTest::newRow("negative") << QByteArray("-1");
        QTest::newRow("fraction") << QByteArray("8723.5");
    }
    void peerRejectsPortsOutOfRange() {
        QFETCH(QByteArray, port);
        // The port is spliced in as raw JSON text, so the parser meets the number exactly as the
        // row spells it.
        QVERIFY(!Peer::fromJsonText(R"({"id":"x","name":"n","host":"h","port":)" + port + "}"));
    }

    // An entry excludes itself and whatever lies below it, compared by whole path components.
    // "Raw" therefore covers Raw/a.jpg but not RawFiles/a.jpg, and "Raw/2023" leaves the rest of
    // Raw shared.
    void exclusion_data() {
        QTest::addColumn<QStringList>("excluded");
        QTest::addColumn<QString>("rel");
        QTest::addColumn<bool>("result");
        QTest::newRow("empty list") << QStringList{} << "a.jpg" << false;
        QTest::newRow("the folder itself") << QStringList{"Raw"} << "Raw" << true;
        QTest::newRow("below it") << QStringList{"Raw"} << "Raw/a.jpg" << true;
        QTest::newRow("same prefix, other folder") << QStringList{"Raw"} << "RawFiles/a.jpg" << false;
        QTest::newRow("nested entry") << QStringList{"Raw/2023"} << "Raw/2023/x/y.jpg" << true;
        QTest::newRow("parent of entry") << QStringList{"Raw/2023"} << "Raw/a.jpg" << false;
    }
    void exclusion() {
        QFETCH(QStringList, excluded);
        QFETCH(QString, rel);
        QFETCH(bool, result);
        QCOMPARE(MonitoredFolder({"/x", "x", excluded}).isExcluded(rel), result);
    }
    void monitoredFolderForms() {
        const MonitoredFolder folder{
            QStringLiteral("/home/u/Photos"), QStringLiteral("Photos"), {QStringLiteral("Raw")}};
        QCOMPARE(folder.toJsonText(),
                 QByteArray(R"({"path":"/home/u/Photos","label":"Photos","excludedSubdirs":["Raw"]})"));
        QCOMPARE(*MonitoredFolder::fromJsonText(folder.toJsonText()), folder);
        // Text without the excludedSubdirs key is still accepted and means that nothing is
        // excluded; refusing it would lose folders stored in that form.
        const auto old = MonitoredFolder::fromJsonText(R"({"path":"/a","label":"a"})");
        QVERIFY(old && old->excludedSubdirs.isEmpty());
        // The given list replaces the exclusions and is not added to them: "Raw" is gone from the
        // copy.
        const auto copy = folder.copyWith({QStringLiteral("B")});
        QCOMPARE(copy.path, folder.path);
        QCOMPARE(copy.excludedSubdirs, QStringList{QStringLiteral("B")});
    }

    void shareRecordForms() {
        // The time carries 999 microseconds more than its text can hold. The log keeps
        // milliseconds, so 1714555812345999 is written as 1714555812345.
        ShareRecord r{Instant::fromMicros(1714555812345999),
                      "abcd1234",
                      "Phone",
                      "0123456789abcdef",
                      "Photos/a.jpg",
                      42,
                      Instant::fromMillis(1700000000000),
                      false};
        QCOMPARE(
            r.toJsonText(),
            QByteArray(
                R"({"t":1714555812345,"did":"abcd1234","dn":"Phone","fid":"0123456789abcdef","p":"Photos/a.jpg","s":42,"m":1700000000000})"));
        // A deletion says so; a record without the key (every one written before) is a download.
        QVERIFY(!ShareRecord::fromJsonText(r.toJsonText())->deleted);
        r.deleted = true;
        QVERIFY(r.toJsonText().endsWith(R"("m":1700000000000,"del":true})"));
        const auto deletion = ShareRecord::fromJsonText(r.toJsonText());
        QVERIFY(deletion && deletion->deleted);
        QCOMPARE(deletion->path, r.path);
        // The time alone makes a record; the other fields fall back to defaults. The fraction of a
        // millisecond is dropped, not rounded up to 346.
        const auto onlyT = ShareRecord::fromJsonText(R"({"t":1714555812345.9})");
        QVERIFY(onlyT);
        QCOMPARE(onlyT->time.toMillis(), qint64(1714555812345));
        QCOMPARE(onlyT->deviceName, QStringLiteral("Unknown device"));
        QCOMPARE(onlyT->deviceId, QString());
        QCOMPARE(onlyT->size, qint64(0));
        QCOMPARE(onlyT->modified.micros, qint64(0));
        // A null counts as a missing key, so the device gets the fallback name here too. The time
        // has no default: without it, or with it as a string, there is no record.
        const auto nulls = ShareRecord::fromJsonText(R"({"t":1,"dn":null,"s":null})");
        QVERIFY(nulls);
        QCOMPARE(nulls->deviceName, QStringLiteral("Unknown device"));
        QVERIFY(!ShareRecord::fromJsonText(R"({"dn":"x"})"));
        QVERIFY(!ShareRecord::fromJsonText(R"({"t":"1"})"));
    }
    // Numbers a damaged log may hold: a time that no Instant can hold is no record, a size or modification
    // time out of range reads as absent.
    void shareRecordNumbersOutOfRange_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("modifiedMicros");
        QTest::newRow("time beyond any integer")
            << QByteArray(R"({"t":1e300})") << false << qint64(0) << qint64(0);
        // 1e16 fits a qint64 as milliseconds, but as microseconds it is 1e19, above the limit of
        // about 9.22e18. The check has to allow for the factor of 1000.
        QTest::newRow("time beyond microseconds")
            << QByteArray(R"({"t":1e16})") << false << qint64(0) << qint64(0);
        QTest::newRow("size beyond any integer")
            << QByteArray(R"({"t":1,"s":-1e300})") << true << qint64(0) << qint64(0);
        QTest::newRow("modified beyond microseconds")
            << QByteArray(R"({"t":1,"m":-1e16})") << true << qint64(0) << qint64(0);
        // 9007199254740992 is 2^53, the end of the range in which a double holds each whole
        // number, so the size must come back exact.
        QTest::newRow("large size and time in range")
            << QByteArray(R"({"t":1,"s":9007199254740992,"m":253402300799999})") << true
            << qint64(9007199254740992) << qint64(253402300799999000);
    }
    void shareRecordNumbersOutOfRange() {
        QFETCH(QByteArray, json);
        QFETCH(bool, kept);
        QFETCH(qint64, size);
        QFETCH(qint64, modifiedMicros);
        const auto record = ShareRecord::fromJsonText(json);
        QCOMPARE(record.has_value(), kept);
        if (!record)
            return;
        // Rows that are kept have "t":1, one millisecond or 1000 microseconds. A bad size or
        // modification time must not disturb it.
        QCOMPARE(record->time.micros, qint64(1000));
        QCOMPARE(record->size, size);
        QCOMPARE(record->modified.micros, modifiedMicros);
    }

    // A bare JSON string is the older form of a record: the string becomes the signature and the
    // path stays unset. An object is the full form, in which an unset uri is left out and not
    // written as null. Other JSON types, such as a number, are refused.
    void downloadRecordForms() {
        const auto old = DownloadRecord::fromJsonValue(QJsonValue(QStringLiteral("1700000000000:42")));
        QVERIFY(old);
        QCOMPARE(old->sig, QStringLiteral("1700000000000:42"));
        QVERIFY(!old->path);
        const DownloadRecord full{"1:2", "/d/a.jpg", QStringLiteral("/d/a.jpg"), std::nullopt};
        QVERIFY(!full.toJson().contains(QStringLiteral("uri")));
        QCOMPARE(*DownloadRecord::fromJsonValue(full.toJson()), full);
        QVERIFY(!DownloadRecord::fromJsonValue(QJsonValue(3)));
    }
};

// Runs on QCoreApplication, so no display is needed. The moc output is included below because the
// Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(RecordsTest)
#include "test_records.moc"
