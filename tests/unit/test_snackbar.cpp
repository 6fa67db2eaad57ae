#include "snackbar_queue.h"

#include <QElapsedTimer>
#include <QJSEngine>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

class SnackbarTest : public QObject {
    Q_OBJECT

    // Waits until the message being shown changes; false when nothing changed within `ms`.
    static bool waitForChange(OrvaneSnackbarQueue &queue, int ms) {
        QSignalSpy spy(&queue, &OrvaneSnackbarQueue::currentChanged);
        return spy.wait(ms);
    }

private slots:
    void standardDurationIsFourSeconds() { QCOMPARE(OrvaneSnackbarQueue::standardDuration, 4000ms); }

    void plainMessageLeavesAfterItsTimeAndNotBefore_data() {
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<int>("expectedMs");
        QTest::newRow("default duration") << 0 << 80;
        QTest::newRow("own duration") << 40 << 40;
    }
    void plainMessageLeavesAfterItsTimeAndNotBefore() {
        QFETCH(int, durationMs);
        QFETCH(int, expectedMs);
        OrvaneSnackbarQueue queue;
        queue.setDefaultDuration(80ms);
        QElapsedTimer clock;
        clock.start();
        queue.show(QStringLiteral("Saved"), {}, durationMs);
        QVERIFY(queue.showing());
        QCOMPARE(queue.text(), QStringLiteral("Saved"));
        QTRY_VERIFY_WITH_TIMEOUT(!queue.showing(), 5000);
        QVERIFY(clock.elapsed() >= expectedMs);
    }

    void messagesShowOneAtATimeInOrder() {
        OrvaneSnackbarQueue queue;
        queue.setDefaultDuration(30ms);
        queue.show(QStringLiteral("first"));
        queue.show(QStringLiteral("second"));
        queue.show(QStringLiteral("third"));
        QCOMPARE(queue.text(), QStringLiteral("first"));
        QCOMPARE(queue.waitingCount(), 2);
        QStringList seen = {queue.text()};
        while (queue.showing()) {
            QVERIFY(waitForChange(queue, 5000));
            if (queue.showing())
                seen.append(queue.text());
        }
        QCOMPARE(seen, (QStringList{"first", "second", "third"}));
    }

    void messageWithActionStaysUntilUsed() {
        OrvaneSnackbarQueue queue;
        queue.setDefaultDuration(20ms);
        QSignalSpy used(&queue, &OrvaneSnackbarQueue::actionTriggered);
        const int id = queue.show(QStringLiteral("Downloaded"), QStringLiteral("Open"));
        queue.show(QStringLiteral("next"));
        QVERIFY(!waitForChange(queue, 200));
        QCOMPARE(queue.text(), QStringLiteral("Downloaded"));
        QCOMPARE(queue.actionLabel(), QStringLiteral("Open"));
        queue.triggerAction();
        QCOMPARE(used.size(), 1);
        QCOMPARE(used.first().first().toInt(), id);
        QCOMPARE(queue.text(), QStringLiteral("next"));
    }

    void dismissingAnActionMessageDoesNotUseIt() {
        OrvaneSnackbarQueue queue;
        QSignalSpy used(&queue, &OrvaneSnackbarQueue::actionTriggered);
        queue.show(QStringLiteral("Downloaded"), QStringLiteral("Open"));
        queue.dismiss();
        QVERIFY(!queue.showing());
        QCOMPARE(used.size(), 0);
        queue.triggerAction();
        QCOMPARE(used.size(), 0);
    }

    void actionOfAPlainMessageDoesNothing() {
        OrvaneSnackbarQueue queue;
        QSignalSpy used(&queue, &OrvaneSnackbarQueue::actionTriggered);
        queue.show(QStringLiteral("Saved"));
        queue.triggerAction();
        QVERIFY(queue.showing());
        QCOMPARE(used.size(), 0);
    }

    void nextMessageGetsItsFullTimeAfterAnEarlyDismissal() {
        OrvaneSnackbarQueue queue;
        queue.setDefaultDuration(400ms);
        queue.show(QStringLiteral("first"));
        queue.show(QStringLiteral("second"));
        QTest::qWait(100);
        QElapsedTimer clock;
        clock.start();
        queue.dismiss();
        QCOMPARE(queue.text(), QStringLiteral("second"));
        QTRY_VERIFY_WITH_TIMEOUT(!queue.showing(), 5000);
        QVERIFY(clock.elapsed() >= 400);
    }

    void replacingTakesAwayTheCurrentAndGoesFirst() {
        OrvaneSnackbarQueue queue;
        queue.setDefaultDuration(5000ms);
        queue.show(QStringLiteral("Downloaded"), QStringLiteral("Open"));
        queue.show(QStringLiteral("waiting"));
        queue.replaceCurrent(QStringLiteral("2 more taps…"), 30);
        QCOMPARE(queue.text(), QStringLiteral("2 more taps…"));
        QCOMPARE(queue.actionLabel(), QString());
        QCOMPARE(queue.waitingCount(), 1);
        QVERIFY(waitForChange(queue, 5000));
        QCOMPARE(queue.text(), QStringLiteral("waiting"));
    }

    void callbackRunsWhenTheActionIsUsed() {
        QJSEngine js;
        const QJSValue callback = js.evaluate(QStringLiteral("var used = 0; (function() { used += 1 })"));
        QVERIFY(callback.isCallable());
        OrvaneSnackbarQueue queue;
        queue.showWithAction(QStringLiteral("Downloaded"), QStringLiteral("Open"), callback);
        queue.dismiss();
        QCOMPARE(js.globalObject().property(QStringLiteral("used")).toInt(), 0);
        queue.showWithAction(QStringLiteral("Downloaded"), QStringLiteral("Open"), callback);
        queue.triggerAction();
        QCOMPARE(js.globalObject().property(QStringLiteral("used")).toInt(), 1);
    }

    void clearDropsEverything() {
        OrvaneSnackbarQueue queue;
        queue.show(QStringLiteral("a"), QStringLiteral("Undo"));
        queue.show(QStringLiteral("b"));
        queue.clear();
        QVERIFY(!queue.showing());
        QCOMPARE(queue.waitingCount(), 0);
    }
};

QTEST_GUILESS_MAIN(SnackbarTest)
#include "test_snackbar.moc"
