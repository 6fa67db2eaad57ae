// Reading a host's "/files" answer into records without trusting it: the list is cut into its entries
// by its structure alone, so everything around the entries must still be read as the JSON it is.
#include "receiving/host_answers.h"
#include "utils/errors.h"

#include <QTest>

namespace {
// A valid entry that the rows splice into their bodies. Its size is a bare number, so one row can
// mistype it just by adding quotes.
const QByteArray entry = "{\"id\":\"0123456789abcdef\",\"path\":\"P/"
                         "a.bin\",\"name\":\"a.bin\",\"size\":4,\"modified\":\"2024-05-01T09:30:12.000Z\"}";
// Edited from a copy, because replace changes the array it is called on. Both places that hold
// a.bin change, so the path becomes P/b.bin and the name b.bin.
const QByteArray other =
    QByteArray(entry).replace("0123456789abcdef", "fedcba9876543210").replace("a.bin", "b.bin");

// The names listed, or the failure's message.
QString outcomeOf(const QByteArray &body, qsizetype maxEntries) {
    // Success and failure both become one string, so a single outcome column can hold either; the
    // prefixes keep the two failure types apart.
    try {
        QStringList names;
        for (const SharedFile &file : HostAnswers::fileList(body, maxEntries))
            names << file.name;
        return names.join(',');
    } catch (const AnswerTooLarge &e) {
        return QStringLiteral("too large: ") + e.message();
    } catch (const AppError &e) {
        // Just the text before the first round bracket is compared, so a detail added in brackets
        // can vary without breaking the rows.
        return QStringLiteral("failed: ") + e.message().section(QLatin1Char('('), 0, 0).trimmed();
    }
}
} // namespace

class HostAnswersTest : public QObject {
    Q_OBJECT

private slots:
    void fileListStructure_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome");
        const QString unreadable = "failed: The host's answer could not be read";
        const QString noList = "failed: The host's answer holds no file list.";
        QTest::newRow("spaces and newlines everywhere")
            << " {\n\t\"files\" :\r\n [ " + entry + " ,\n" + other + " ] } \n"
            << "a.bin,b.bin";
        // The name's string holds closing brackets, then an escaped quote, then opening ones. A
        // scan that counted brackets inside strings, or took the escaped quote for the string's
        // end, would lose its place before reaching the list.
        QTest::newRow("other keys around, with brackets and quotes in their strings")
            << "{\"host\":{\"name\":\"]}\\\"[{\",\"tags\":[1,[2,{}]]},\"files\":[" + entry +
                   "],\"more\":\"}\"}"
            << "a.bin";
        QTest::newRow("the key written with an escape") << "{\"fil\\u0065s\":[" + entry + "]}"
                                                        << "a.bin";
        QTest::newRow("an empty list") << QByteArray("{\"files\":[]}") << "";
        QTest::newRow("no list") << QByteArray("{\"file\":[]}") << noList;
        QTest::newRow("a list that is no array") << QByteArray("{\"files\":{}}") << noList;
        QTest::newRow("an empty object") << QByteArray("{}") << noList;
        QTest::newRow("an array, not an object") << "[" + entry + "]" << unreadable;
        QTest::newRow("nothing") << QByteArray() << unreadable;
        QTest::newRow("cut short in the list") << "{\"files\":[" + entry << unreadable;
        // The list is already complete here, yet the answer fails: what follows the list must be
        // whole too.
        QTest::newRow("cut short in a string") << QByteArray("{\"files\":[],\"x\":\"abc") << unreadable;
        // The body's last byte is the backslash, so skipping the escaped character after it would
        // step past the end.
        QTest::newRow("a stray escape at the end") << QByteArray("{\"files\":[],\"x\":\"\\") << unreadable;
        // A bare depth count would accept this, since one opens and one closes; the kinds of
        // bracket must match as well.
        QTest::newRow("crossed brackets in another key")
            << QByteArray("{\"x\":[},\"files\":[]}") << unreadable;
        QTest::newRow("something after the object") << "{\"files\":[" + entry + "]} x" << unreadable;
        QTest::newRow("two commas") << "{\"files\":[" + entry + ",," + other + "]}" << unreadable;
        // The entry's outer brackets match, so it can be cut out; the comma before its closing
        // brace then fails as JSON.
        QTest::newRow("an entry that is broken JSON")
            << QByteArray("{\"files\":[{\"id\":\"0123456789abcdef\",}]}") << unreadable;
        QTest::newRow("an entry that is no object")
            << QByteArray("{\"files\":[\"0123456789abcdef\"]}")
            << "failed: The host's answer holds a malformed file entry.";
        QTest::newRow("an entry with a mistyped field")
            << "{\"files\":[" + QByteArray(entry).replace("\"size\":4", "\"size\":\"4\"") + "]}"
            << "failed: The host's answer holds a malformed file entry.";
        // 100000 levels are more than Qt's JSON parser accepts in a document, and could exhaust
        // the stack of a recursive scan. The nesting lies outside the list, so the entry must
        // still be read.
        QTest::newRow("deep nesting elsewhere")
            << "{\"x\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + ",\"files\":[" + entry + "]}"
            << "a.bin";
    }
    void fileListStructure() {
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        QCOMPARE(outcomeOf(body, HostAnswers::defaultMaxFileEntries), outcome);
    }

    // The limit counts entries as they stand, before any is read: dropped or broken ones count too.
    void entryLimit_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome");
        const QString tooMany = "too large: The host sent more than 2 entries for its file list.";
        QTest::newRow("at the limit") << "{\"files\":[" + entry + "," + other + "]}"
                                      << "a.bin,b.bin";
        // The third entry is an empty object with no fields, but the count of 3 against 2 decides
        // first, so the outcome is the size refusal and not a malformed entry.
        QTest::newRow("one past it") << "{\"files\":[" + entry + "," + other + ",{}]}" << tooMany;
        QTest::newRow("repeats count")
            << "{\"files\":[" + entry + "," + entry + "," + entry + "]}" << tooMany;
    }
    void entryLimit() {
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        QCOMPARE(outcomeOf(body, 2), outcome);
    }

    void limitsAsPeopleRead_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("KiB") << qint64(64 * 1024) << "64 KiB";
        QTest::newRow("MiB") << qint64(64 << 20) << "64 MiB";
        // 1000 is less than one KiB, so it is written out in bytes instead of being rounded.
        QTest::newRow("plain bytes") << qint64(1000) << "1000 bytes";
    }
    void limitsAsPeopleRead() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(HostAnswers::limitText(bytes), text);
    }
};

QTEST_GUILESS_MAIN(HostAnswersTest)
#include "test_host_answers.moc"
