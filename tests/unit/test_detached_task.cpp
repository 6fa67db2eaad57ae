// Operations a screen starts and nobody awaits: what happens when they end, and when the screen has gone.
#include "ui/detached_task.h"
#include "utils/errors.h"

#include <QTest>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;

namespace {

QCoro::Task<void> later(std::function<void()> then = {}) {
    co_await QCoro::sleepFor(5ms);
    if (then)
        then();
}

struct Line {
    QtMsgType type;
    QString category;
    QString text;
};
QList<Line> &lines() {
    static QList<Line> captured;
    return captured;
}
void capture(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    lines().append({type, QString::fromLatin1(context.category), text});
}

} // namespace

class DetachedTaskTest : public QObject {
    Q_OBJECT
    QtMessageHandler previous = nullptr;

private slots:
    void init() {
        lines().clear();
        previous = qInstallMessageHandler(capture);
    }
    void cleanup() { qInstallMessageHandler(previous); }

    void outcomeReachesALiveOwner_data() {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("done") << false << "done";
        QTest::newRow("failed") << true << "failed: Host is offline.";
    }
    void outcomeReachesALiveOwner() {
        QFETCH(bool, fails);
        QFETCH(QString, outcome);
        QObject owner;
        QStringList outcomes;
        runDetached(
            &owner, "Refresh", later([fails] {
                if (fails)
                    throw AppError(QStringLiteral("Exception: Host is offline."));
            }),
            [&] { outcomes << QStringLiteral("done"); },
            [&](const QString &text) { outcomes << QStringLiteral("failed: ") + text; });
        QVERIFY(outcomes.isEmpty());
        QTRY_COMPARE(outcomes, QStringList{outcome});
        // A failure is logged under the screens' category, with the text a person is shown.
        QStringList logged;
        for (const Line &line : lines())
            if (line.category == QLatin1String("sendwick.ui"))
                logged << line.text;
        QCOMPARE(logged, fails ? QStringList{"Refresh failed: Host is offline."} : QStringList());
    }

    // The screen closed before the operation ended: it is told nothing, the failure is still logged.
    void goneOwnerIsToldNothing_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("done") << false;
        QTest::newRow("failed") << true;
    }
    void goneOwnerIsToldNothing() {
        QFETCH(bool, fails);
        auto owner = std::make_unique<QObject>();
        bool ended = false;
        int told = 0;
        runDetached(
            owner.get(), "Forget device", later([&] {
                ended = true;
                if (fails)
                    throw std::runtime_error("gone");
            }),
            [&] { ++told; }, [&](const QString &) { ++told; });
        owner.reset();
        QTRY_VERIFY(ended);
        QTest::qWait(20);
        QCOMPARE(told, 0);
        QCOMPARE(lines().size(), fails ? 1 : 0);
    }

    // Without an owner (a message's action, after its page closed) the operation still runs to its end.
    void withoutOwnerRunsToTheEnd() {
        bool ended = false;
        runDetached(nullptr, "Open saved file", later([&] { ended = true; }));
        QTRY_VERIFY(ended);
    }
};

QTEST_GUILESS_MAIN(DetachedTaskTest)
#include "test_detached_task.moc"
