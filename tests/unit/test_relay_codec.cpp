/*
 * Checks the relay's base64 functions against Qt's own encoder, with a round trip through both
 * directions and a table of texts the decoder must refuse by returning no value.
 */
#include "protocol/base64.h"

#include <QTest>

#include <random>
#include <string>

// The relay's base64 decoder carries every byte of a relayed answer.
class RelayCodecTest : public QObject {
    Q_OBJECT

private slots:
    void roundTripsEveryTailLength() {
        // A fixed seed repeats the same bytes in each run.
        std::mt19937 random(7);
        // Base64 works in groups of three bytes, so the sizes cover each remainder, small and
        // large: 65535 divides by three, 65536 leaves one byte over and 65537 two.
        for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 65535, 65536, 65537}) {
            std::string bytes(size, '\0');
            for (auto &b : bytes)
                b = static_cast<char>(random());
            const std::string text = protocol::toBase64(bytes);
            QCOMPARE(QByteArray::fromStdString(text), QByteArray::fromStdString(bytes).toBase64());
            const auto back = protocol::fromBase64(text);
            QVERIFY2(back.has_value(), qPrintable(QString::number(size)));
            QVERIFY(*back == bytes);
        }
    }

    void rejectsMalformedText_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("length not a multiple of four") << QByteArray("QUJ");
        QTest::newRow("character outside the alphabet") << QByteArray("QU*D");
        // Four characters long, so the length rule passes and just the alphabet can refuse this
        // one.
        QTest::newRow("url-safe alphabet") << QByteArray("ab-_");
        QTest::newRow("padding in the middle") << QByteArray("QQ==QUJD");
        QTest::newRow("byte after the padding") << QByteArray("QQ=A");
        QTest::newRow("three padding characters") << QByteArray("Q===");
        QTest::newRow("only padding") << QByteArray("====");
        QTest::newRow("line break") << QByteArray("QUJD\nQUJD");
    }
    void rejectsMalformedText() {
        QFETCH(QByteArray, text);
        QVERIFY(!protocol::fromBase64(text.toStdString()).has_value());
    }
};

QTEST_GUILESS_MAIN(RelayCodecTest)
#include "test_relay_codec.moc"
