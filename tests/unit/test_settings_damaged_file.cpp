// What a damaged or hand-edited preference file may hold.

#include "test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class SettingsDamagedFileTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    void autoDownloadSinceOutOfRange_data() {
        QTest::addColumn<QString>("since");
        QTest::newRow("beyond any integer") << QStringLiteral("1e300");
        QTest::newRow("far before any date") << QStringLiteral("-1e300");
        QTest::newRow("beyond milliseconds of a date") << QStringLiteral("9.3e18");
    }
    // Numbers no date can hold read as no start at all, like a "since" that is not a number.
    void autoDownloadSinceOutOfRange() {
        QFETCH(QString, since);
        auto s = makeTestSettings(dir.path());
        s->prefs()->setValue(QStringLiteral("auto_download"),
                             QStringLiteral(R"({"p":{"on":true,"since":%1}})").arg(since));
        QVERIFY(s->autoDownloadEnabled(QStringLiteral("p")));
        QVERIFY(!s->autoDownloadSince(QStringLiteral("p")));
    }

    // A hand-edited line that QSettings cannot parse is told at start-up, and the file still takes writes
    // (the line is dropped), instead of every later change failing.
    void lineWithoutValueInAGroup() {
        QTemporaryDir config;
        auto s = makeTestSettings(config.path());
        runTask(s->flush());
        const QString file = s->preferenceFilePath();
        s.reset();
        QFile prefs(file);
        QVERIFY(prefs.open(QIODevice::Append));
        prefs.write("\n[g]\nk\n");
        prefs.close();
        s = makeTestSettings(config.path());
        const QStringList problems = s->takeProblems();
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().startsWith(QStringLiteral("Could not read settings from")),
                 qPrintable(problems.first()));
        runTask(s->savePeer(
            Peer{QStringLiteral("p"), QStringLiteral("P"), QStringLiteral("192.168.1.20"), 8723, false}));
        QCOMPARE(s->savedPeers().size(), 1);
        s.reset();
        QCOMPARE(makeTestSettings(config.path())->savedPeers().size(), 1);
    }
};

QTEST_GUILESS_MAIN(SettingsDamagedFileTest)
#include "test_settings_damaged_file.moc"
