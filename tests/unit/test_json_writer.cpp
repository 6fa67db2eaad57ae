/*
 * Checks JSON text output byte for byte. Each row of the string table is appended to a non-empty
 * buffer, compared with exact UTF-8 bytes, then read back through Qt's parser as an independent
 * check. Separate tests cover lone surrogates, which have no valid UTF-8 form, and the member
 * order of a chained object writer.
 */
#include "utils/json_writer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class JsonWriterTest : public QObject {
    Q_OBJECT

private slots:
    void strings_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty") << QString() << QByteArray("\"\"");
        QTest::newRow("plain") << QStringLiteral("Share/a b.txt") << QByteArray("\"Share/a b.txt\"");
        QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
        QTest::newRow("named escapes") << QStringLiteral("\n\r\t\b\f") << QByteArray("\"\\n\\r\\t\\b\\f\"");
        QTest::newRow("other controls")
            << QString(QChar(0)) + QChar(0x1f) << QByteArray("\"\\u0000\\u001f\"");
        // 0x7f lies above the control range that JSON requires to be escaped, so it stays one raw
        // byte.
        QTest::newRow("delete is kept") << QString(QChar(0x7f)) << QByteArray("\"\x7f\"");
        QTest::newRow("two-byte") << QStringLiteral("Café") << QByteArray("\"Caf\xc3\xa9\"");
        QTest::newRow("three-byte") << QStringLiteral("\u4e2d\uffff")
                                    << QByteArray("\"\xe4\xb8\xad\xef\xbf\xbf\"");
        // U+1F600 takes two UTF-16 units but must become one four-byte sequence; the trailing "!"
        // shows that the character after the pair is not swallowed.
        QTest::newRow("surrogate pair")
            << QStringLiteral("\U0001F600!") << QByteArray("\"\xf0\x9f\x98\x80!\"");
    }

    void strings() {
        QFETCH(QString, text);
        QFETCH(QByteArray, json);
        // Existing content must survive, since the function appends rather than assigns.
        QByteArray out = "prefix";
        appendJsonString(out, text);
        QCOMPARE(out, "prefix" + json);
        const QJsonDocument parsed = QJsonDocument::fromJson("{\"k\":" + json + "}");
        QCOMPARE(parsed.object().value("k").toString(), text);
    }

    void unpairedSurrogateStaysValidJson() {
        for (const QString &text : {QString(QChar(0xd800)) + "x", "x" + QString(QChar(0xdc00))}) {
            QByteArray out;
            appendJsonString(out, text);
            QCOMPARE(out, "\"" + text.toUtf8() + "\""); // whatever the UTF-8 encoder makes of it
            QVERIFY(!QJsonDocument::fromJson("[" + out + "]").isNull());
        }
    }

    void keysKeepTheirOrder() {
        // The keys are deliberately unsorted: QJsonObject would emit a, j, m, r, z, whereas this
        // expects insertion order.
        const QByteArray text = JsonObjectWriter()
                                    .add(u"z", u"last first")
                                    .add(u"a", qint64(-5))
                                    .add(u"m", true)
                                    .add(u"j", QJsonValue(1.5))
                                    .addRaw(u"r", "[1]")
                                    .finish();
        QCOMPARE(text, QByteArray("{\"z\":\"last first\",\"a\":-5,\"m\":true,\"j\":1.5,\"r\":[1]}"));
    }
};

QTEST_GUILESS_MAIN(JsonWriterTest)
#include "test_json_writer.moc"
