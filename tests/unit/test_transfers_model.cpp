/*
 * Checks the words shown for a transfer and the question asked before quitting. Each table row
 * describes a transfer in plain numbers; statusText() builds a Transfer from them around a single
 * reading of the clock and compares the complete sentence. The functions under test are static and
 * take what they need as arguments, so no service or network is started.
 */
#include "app_state.h"
#include "ui/client/transfers_model.h"

#include <QTest>

using namespace std::chrono_literals;
using State = TransfersService::State;

// What a row of the transfers list says, and what closing the window asks.
class TransfersModelTest : public QObject {
    Q_OBJECT

private slots:
    void statusText_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<double>("speed");
        QTest::addColumn<int>("quietSeconds"); // since the last byte
        QTest::addColumn<int>("nextAttemptSeconds");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        const QString ellipsis(QChar(0x2026));
        // 4'404'224 of 10'485'760 bytes is 42 %. The 6'081'536 bytes left at 1'048'576 bytes a
        // second take 5.8 s, shown as 6 s.
        QTest::newRow("running") << int(State::running) << qint64(4'404'224) << 1048576.0 << 0 << -1 << ""
                                 << "42 % · 4.2 MB of 10 MB · 1.0 MB/s · 6 s left";
        // Speed 0 after one quiet second still counts as running, and the speed and the time left
        // are dropped from the text. After six quiet seconds, as in "stalled", the text turns to
        // waiting.
        QTest::newRow("running, speed not known yet")
            << int(State::running) << qint64(0) << 0.0 << 1 << -1 << ""
            << "0 % · 0 B of 10 MB";
        // 9'437'184 bytes left at 51'200 a second take 184 s, shown as 3 min.
        QTest::newRow("minutes left") << int(State::running) << qint64(1'048'576) << 51200.0 << 0 << -1 << ""
                                      << "10 % · 1.0 MB of 10 MB · 50 KB/s · 3 min left";
        QTest::newRow("stalled") << int(State::running) << qint64(5'000'000) << 0.0 << 6 << -1 << ""
                                 << "Waiting for Studio PC" + ellipsis;
        QTest::newRow("offline, next attempt known")
            << int(State::waiting) << qint64(5'000'000) << 0.0 << 0 << 8 << "Connection refused"
            << "Waiting for Studio PC" + ellipsis + " Trying again in 8 s.";
        QTest::newRow("queued") << int(State::queued) << qint64(0) << 0.0 << 0 << -1 << ""
                                << "Queued";
        QTest::newRow("paused") << int(State::paused) << qint64(2'621'440) << 0.0 << 0 << -1 << ""
                                << "Paused · 25 %";
        QTest::newRow("failed") << int(State::failed) << qint64(0) << 0.0 << 0 << -1
                                << "The file is no longer shared on the host."
                                << "Failed: The file is no longer shared on the host.";
        QTest::newRow("failed without words") << int(State::failed) << qint64(0) << 0.0 << 0 << -1 << ""
                                              << "Failed: Something went wrong";
        // 10'000'000 bytes is short of the 10'485'760 the file has, so the state alone decides
        // this text.
        QTest::newRow("saved") << int(State::done) << qint64(10'000'000) << 0.0 << 0 << -1 << ""
                               << "Saved";
    }

    void statusText() {
        QFETCH(int, state);
        QFETCH(qint64, received);
        QFETCH(double, speed);
        QFETCH(int, quietSeconds);
        QFETCH(int, nextAttemptSeconds);
        QFETCH(QString, reason);
        QFETCH(QString, text);
        // The same reading of the clock goes into the transfer and into the call, so time spent in
        // the test cannot shift a result.
        const auto now = std::chrono::steady_clock::now();
        TransfersService::Transfer t;
        t.peerName = QStringLiteral("Studio PC");
        t.file.size = 10 * 1024 * 1024;
        t.state = State(state);
        t.received = received;
        t.bytesPerSecond = speed;
        t.lastProgress = now - std::chrono::seconds(quietSeconds);
        // -1 leaves nextAttempt unset. Taking off a millisecond leaves 7.999 s of the 8, so the
        // expected text holds only if the seconds are not cut down to 7.
        if (nextAttemptSeconds >= 0)
            t.nextAttempt = now + std::chrono::seconds(nextAttemptSeconds) - 1ms;
        t.reason = reason;
        QCOMPARE(TransfersModel::statusText(t, now), text);
    }

    void durationText_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << qint64(0) << "1 s";
        QTest::newRow("seconds") << qint64(59) << "59 s";
        QTest::newRow("a minute") << qint64(60) << "1 min";
        // 150 s is 2.5 min and rounds up to 3. In "none", zero is raised to "1 s".
        QTest::newRow("rounded minutes") << qint64(150) << "3 min";
        QTest::newRow("an hour") << qint64(3600) << "1 h";
        QTest::newRow("hours and minutes") << qint64(3900) << "1 h 5 min";
    }

    void durationText() {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(TransfersModel::durationText(seconds), text);
    }

    // With nothing unfinished the question is empty.
    void quitQuestion() {
        QCOMPARE(AppState::quitQuestionFor(0), QString());
        QCOMPARE(
            AppState::quitQuestionFor(1),
            QStringLiteral("1 download is not finished. Quit now, and they go on where they stopped when "
                           "Sendwick starts again."));
        QVERIFY(AppState::quitQuestionFor(3).startsWith(QStringLiteral("3 downloads are not finished.")));
    }
};

QTEST_GUILESS_MAIN(TransfersModelTest)
#include "test_transfers_model.moc"
