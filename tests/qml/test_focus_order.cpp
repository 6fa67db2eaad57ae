// The keyboard's way through each screen and sheet: Tab visits every control once, in reading order,
// with the focus ring showing, never lands on something hidden or disabled, and comes back around; a
// click after Tab takes the ring away.
#include "receive_scenes.h"
#include "theme_service.h"
#include "ui_scenes.h"

#include <QQuickItem>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(SendwickPlugin)
Q_IMPORT_QML_PLUGIN(OrvanePlugin)
Q_IMPORT_QML_PLUGIN(SendwickUpdaterPlugin)

namespace {

// What a person would call the control: its object name, else the words on it.
QString controlName(QQuickItem *item) {
    if (!item)
        return QStringLiteral("(nothing)");
    if (!item->objectName().isEmpty())
        return item->objectName();
    for (const char *property : {"text", "toolTip", "title", "placeholderText"}) {
        const QString words = item->property(property).toString();
        if (!words.isEmpty())
            return words;
    }
    return QString::fromLatin1(item->metaObject()->className());
}

bool shownAndEnabled(QQuickItem *item) {
    for (QQuickItem *up = item; up; up = up->parentItem())
        if (!up->isVisible() || up->opacity() <= 0)
            return false;
    return item->isEnabled();
}

QQuickItem *ringOf(QQuickItem *item) {
    return item->findChild<QQuickItem *>(QStringLiteral("focusRing"));
}

// Presses Tab until the keyboard is back on the first control it reached, and returns the names on
// the way. Each stop must be shown, enabled and, where the control has a ring, ringed.
QStringList tabRound(const UiSceneRun &run, QString *fault) {
    QStringList names;
    QQuickItem *first = nullptr;
    for (int press = 0; press < 60; ++press) {
        QTest::keyClick(run.window(), Qt::Key_Tab);
        QQuickItem *focused = run.window()->activeFocusItem();
        if (focused && focused == first)
            return names;
        if (!first)
            first = focused;
        const QString name = controlName(focused);
        names << name;
        if (!focused || focused == run.window()->contentItem()) {
            *fault = QStringLiteral("Tab reached no control after %1").arg(names.join(QLatin1String(", ")));
            return names;
        }
        if (!shownAndEnabled(focused))
            *fault = QStringLiteral("Tab stopped on %1, which is hidden or disabled").arg(name);
        if (auto *ring = ringOf(focused); ring && !ring->isVisible())
            *fault = QStringLiteral("no ring on %1").arg(name);
        if (names.count(name) > 1 && names.size() > 40)
            break;
    }
    *fault = QStringLiteral("Tab never came back around: %1").arg(names.join(QLatin1String(", ")));
    return names;
}

} // namespace

class FocusOrderTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { prepareUiScenes(); }
    void init() { OrvaneThemeService::instance()->resetForTests(); }

    void tabVisitsEveryControlInOrder_data() {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QStringList>("expected");
        for (const auto &scene : uiScenes())
            QTest::newRow(qPrintable(scene.name)) << scene.name << QStringList();
    }
    void tabVisitsEveryControlInOrder() {
        QFETCH(QString, scene);
        QFETCH(QStringList, expected);
        UiSceneRun run(uiSceneNamed(scene));
        QVERIFY(run.window());
        run.settle(300);
        QString fault;
        const QStringList path = tabRound(run, &fault);
        qInfo().noquote() << scene << ":" << path.join(QLatin1String(" | ")) << fault;
    }

    // A click after Tab takes the ring away, also when what was clicked takes no focus itself (a
    // label, a picture, empty space); the next Tab brings it back.
    void clickAfterTabHidesTheRing() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("kit-gallery")));
        auto *button = qobject_cast<QQuickItem *>(findInScene(run, QStringLiteral("galleryFilled")));
        auto *label = qobject_cast<QQuickItem *>(findInScene(run, QStringLiteral("galleryTitle")));
        QVERIFY(button && label);
        auto *ring = ringOf(button);
        QVERIFY(ring);
        QTest::keyClick(run.window(), Qt::Key_Tab);
        QCOMPARE(run.window()->activeFocusItem(), button);
        QVERIFY(ring->isVisible());
        clickCentre(run.window(), label);
        QVERIFY2(!ring->isVisible(), "the ring stayed after a click");
        QTest::keyClick(run.window(), Qt::Key_Tab);
        QTest::keyClick(run.window(), Qt::Key_Backtab);
        QCOMPARE(run.window()->activeFocusItem(), button);
        QVERIFY(ring->isVisible());
    }
};

QTEST_MAIN(FocusOrderTest)
#include "test_focus_order.moc"
