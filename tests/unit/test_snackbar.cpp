/*
 * Checks the snackbar queue, which shows one message at a time while later ones wait, and the
 * function that places a message clear of controls. Tests call show() or one of its relatives,
 * then read text(), showing() and waitingCount(). Plain messages leave by timer, so tests of
 * timing run the event loop until a change or a deadline. Messages with an action stay until used,
 * dismissed, withdrawn or pushed out by newer ones; using the action emits actionTriggered and
 * calls the script callback, if one was given.
 */
#include "snackbar_queue.h"

#include <QElapsedTimer>
#include <QJSEngine>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for its
// namesake. Tests that need a queue create their own, so no message or timer carries over.
class SnackbarTest : public QObject {
    Q_OBJECT

    // Waits until the message being shown changes; false when nothing changed within `ms`.
    static bool waitForChange(OrvaneSnackbarQueue &queue, int ms) {
        // The spy counts from here on: a change made inside an earlier show() is missed. wait()
        // runs the event loop, without which the queue's timer could not fire.
        QSignalSpy spy(&queue, &OrvaneSnackbarQueue::currentChanged);
        return spy.wait(ms);
    }

private slots:
    void standardDurationIsFourSeconds() { QCOMPARE(OrvaneSnackbarQueue::standardDuration, 4000ms); }

    void plainMessageLeavesAfterItsTimeAndNotBefore_data() {
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<int>("expectedMs");
        // A duration of 0 stands for the queue's default, set to 80 ms below; the other row's 40
        // ms overrides it.
        QTest::newRow("default duration") << 0 << 80;
        QTest::newRow("own duration") << 40 << 40;
    }
    void plainMessageLeavesAfterItsTimeAndNotBefore() {
        QFETCH(int, durationMs);
        QFETCH(int, expectedMs);
        OrvaneSnackbarQueue queue;
        queue.setDefaultDuration(80ms);
        QElapsedTimer clock;
        // Started before show(), so the measured time covers the whole display and a slow machine
        // can only lengthen it. The 5000 ms below is just a deadline.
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
        // The message on display is not counted as waiting: three shown, two waiting.
        QCOMPARE(queue.waitingCount(), 2);
        QStringList seen = {queue.text()};
        // Three changes are expected: to "second", to "third", then to nothing. The check after
        // the wait keeps that last change out of the list.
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
        // 200 ms is ten times the default duration, so a message on the plain timer would have
        // left by now.
        QVERIFY(!waitForChange(queue, 200));
        QCOMPARE(queue.text(), QStringLiteral("Downloaded"));
        QCOMPARE(queue.actionLabel(), QStringLiteral("Open"));
        queue.triggerAction();
        QCOMPARE(used.size(), 1);
        QCOMPARE(used.first().first().toInt(), id);
        QVERIFY(!queue.showing());
    }

    // "Saved to … Open" must not hold back what comes after it, errors least of all.
    void newerMessageReplacesAShownActionMessage_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("actionLabel");
        QTest::newRow("error") << QStringLiteral("Could not reach Laptop.") << QString();
        QTest::newRow("plain") << QStringLiteral("Deleted") << QString();
        QTest::newRow("another action") << QStringLiteral("Saved to Downloads") << QStringLiteral("Open");
    }
    void newerMessageReplacesAShownActionMessage() {
        QFETCH(QString, text);
        QFETCH(QString, actionLabel);
        QJSEngine js;
        // The script makes a global counter and yields the function that raises it, so C++ can
        // read the number of calls from the global object.
        const QJSValue callback = js.evaluate(QStringLiteral("var used = 0; (function() { used += 1 })"));
        OrvaneSnackbarQueue queue;
        queue.setDefaultDuration(30ms);
        QSignalSpy used(&queue, &OrvaneSnackbarQueue::actionTriggered);
        queue.showWithAction(QStringLiteral("Saved to Downloads"), QStringLiteral("Open"), callback);
        queue.show(text, actionLabel);
        // No event loop has run since show(), so the replacement must happen inside that call.
        QCOMPARE(queue.text(), text);
        QCOMPARE(queue.actionLabel(), actionLabel);
        QCOMPARE(queue.waitingCount(), 0);
        // The replaced message's action is gone with it.
        queue.triggerAction();
        QCOMPARE(js.globalObject().property(QStringLiteral("used")).toInt(), 0);
        // In the "another action" row the signal comes from the new message, which has an action
        // but no callback; the script counter therefore stays at 0.
        QCOMPARE(used.size(), actionLabel.isEmpty() ? 0 : 1);
    }

    // Queued behind plain messages, an action message gets a plain message's time when newer ones wait.
    void actionMessageWithOthersWaitingMovesOn() {
        OrvaneSnackbarQueue queue;
        queue.setDefaultDuration(30ms);
        queue.show(QStringLiteral("first"));
        queue.show(QStringLiteral("Saved to Downloads"), QStringLiteral("Open"));
        queue.show(QStringLiteral("Delete failed (500)."));
        QCOMPARE(queue.text(), QStringLiteral("first"));
        QVERIFY(waitForChange(queue, 5000));
        QCOMPARE(queue.text(), QStringLiteral("Saved to Downloads"));
        QTRY_COMPARE_WITH_TIMEOUT(queue.text(), QStringLiteral("Delete failed (500)."), 5000);
    }

    void dismissingAnActionMessageDoesNotUseIt() {
        OrvaneSnackbarQueue queue;
        QSignalSpy used(&queue, &OrvaneSnackbarQueue::actionTriggered);
        queue.show(QStringLiteral("Downloaded"), QStringLiteral("Open"));
        queue.dismiss();
        QVERIFY(!queue.showing());
        QCOMPARE(used.size(), 0);
        // With nothing on display, triggering must stay silent and not reach back to the dismissed
        // message.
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
        // Uses up 100 of the first message's 400 ms. If its timer ran on for "second", that would
        // leave after about 300 ms and fail the check below.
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
        queue.show(QStringLiteral("Downloaded"));
        queue.show(QStringLiteral("waiting"));
        // The replacement brings its own 30 ms, while the 5000 ms default keeps the others from
        // leaving early. The replaced message is not queued again, so one is left waiting.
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
        // An uncallable value would let the count of 0 below pass without testing anything.
        QVERIFY(callback.isCallable());
        OrvaneSnackbarQueue queue;
        queue.showWithAction(QStringLiteral("Downloaded"), QStringLiteral("Open"), callback);
        queue.dismiss();
        QCOMPARE(js.globalObject().property(QStringLiteral("used")).toInt(), 0);
        queue.showWithAction(QStringLiteral("Downloaded"), QStringLiteral("Open"), callback);
        queue.triggerAction();
        QCOMPARE(js.globalObject().property(QStringLiteral("used")).toInt(), 1);
    }

    // A withdrawn message goes at once when shown (the next one follows) and never shows when waiting.
    void withdrawnMessageGoesWhereverItIs() {
        OrvaneSnackbarQueue queue;
        const int shown = queue.show(QStringLiteral("a"), QStringLiteral("Start sharing"));
        queue.withdraw(shown);
        QVERIFY(!queue.showing());
        queue.show(QStringLiteral("b"));
        // "b" is plain and holds the display, so "c" has to wait despite its action. Withdrawing
        // "c" leaves just "d" behind "b".
        const int waiting = queue.show(QStringLiteral("c"), QStringLiteral("Start sharing"));
        queue.show(QStringLiteral("d"));
        queue.withdraw(waiting);
        QCOMPARE(queue.waitingCount(), 1);
        queue.dismiss();
        QCOMPARE(queue.text(), QStringLiteral("d"));
        queue.withdraw(shown); // long gone: nothing changes
        QCOMPARE(queue.text(), QStringLiteral("d"));
    }

    void clearDropsEverything() {
        OrvaneSnackbarQueue queue;
        queue.show(QStringLiteral("a"), QStringLiteral("Undo"));
        queue.show(QStringLiteral("b"));
        queue.clear();
        QVERIFY(!queue.showing());
        QCOMPARE(queue.waitingCount(), 0);
    }

    // Where a message goes in a window 640 high, spanning 20 to 620, 48 high, 12 from the edges.
    void messageSitsAboveTheControlsInItsWay_data() {
        QTest::addColumn<QList<QRectF>>("controls");
        QTest::addColumn<qreal>("top");
        // The resting place is the window height less margin and message height: 640 - 12 - 48 =
        // 580.
        QTest::newRow("nothing in the way") << QList<QRectF>{} << qreal(580);
        // The tabs begin at 560, so the message goes to 560 - 12 - 48 = 500.
        QTest::newRow("bottom tabs") << QList<QRectF>{{0, 560, 640, 80}} << qreal(500);
        // The button starts at x 625, past the message's right end at 620, so it does not count
        // although it is level with it.
        QTest::newRow("a button beside it") << QList<QRectF>{{625, 580, 15, 40}} << qreal(580);
        QTest::newRow("a button higher up") << QList<QRectF>{{100, 300, 80, 40}} << qreal(580);
        // Above the tabs it would lie over a sheet's button: above that too.
        QTest::newRow("stacked") << QList<QRectF>{{200, 470, 80, 40}, {0, 560, 640, 80}} << qreal(410);
        // 20 - 12 - 48 would be -40, outside the window, so the top margin of 12 is the limit.
        QTest::newRow("no room: at the top") << QList<QRectF>{{0, 20, 640, 620}} << qreal(12);
    }
    void messageSitsAboveTheControlsInItsWay() {
        QFETCH(QList<QRectF>, controls);
        QFETCH(qreal, top);
        QCOMPARE(OrvaneSnackbarQueue::topAvoiding(controls, 640, 20, 620, 48, 12), top);
    }
};

// The queue's timers need an event loop but no window, so a core application is enough.
QTEST_GUILESS_MAIN(SnackbarTest)
#include "test_snackbar.moc"
