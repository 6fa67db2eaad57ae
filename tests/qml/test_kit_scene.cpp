/*
 * Builds prepared scenes of the interface, drives them with simulated mouse and keyboard, and
 * checks what the items then show. Each test makes its own UiSceneRun, finds objects in it by
 * object name, acts on them and reads their state back through properties, since most of the
 * control classes are not public C++ types. What happens after an animation is awaited with the
 * QTRY macros or settle(), and what must be immediate is checked without waiting. The theme
 * service is shared by all tests and therefore reset before each one. Several tests end by
 * requiring that the scene logged no warnings.
 */
#include "index/file_index.h"
#include "theme_service.h"
#include "ui_scenes.h"
#include "update_service.h"

#include <QKeySequence>
#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// References the plugin classes so that a static link keeps them; without that the scenes' QML
// imports could not be resolved.
Q_IMPORT_QML_PLUGIN(SendwickPlugin)
Q_IMPORT_QML_PLUGIN(OrvanePlugin)
Q_IMPORT_QML_PLUGIN(SendwickUpdaterPlugin)

Q_DECLARE_METATYPE(UiScene)

namespace {

// Popups are plain QObjects, not items, so they are looked up with the default type, and
// QQuickItem is named where geometry or visibility is needed. An object of the wrong type also
// comes back as null. The warning gives the name that QVERIFY(pointer) would not show. Where an
// object may rightly be absent, the tests call findInScene directly.
template <typename T = QObject> T *find(const UiSceneRun &run, const char *name) {
    auto *found = qobject_cast<T *>(findInScene(run, QString::fromLatin1(name)));
    if (!found)
        qWarning("nothing named %s in the scene", name);
    return found;
}

// Every popup (sheet, dialog, menu) under `object` that is open now.
void collectOpenPopups(QObject *object, QSet<QObject *> &seen, QList<QObject *> &out) {
    // The QObject tree and the visual tree overlap, so many objects are met twice; `seen` keeps
    // each popup from being listed more than once and ends the recursion.
    if (!object || seen.contains(object))
        return;
    seen.insert(object);
    // "opened" turns true only when the opening transition is over, so a popup still sliding in is
    // not collected.
    if (object->inherits("QQuickPopup") && object->property("opened").toBool())
        out.append(object);
    // Popups hang in the ownership tree and are not child items, whereas delegates may be
    // reachable only as child items. Both walks are needed to find a menu that belongs to a row of
    // a list.
    for (auto *child : object->children())
        collectOpenPopups(child, seen, out);
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (auto *child : item->childItems())
            collectOpenPopups(child, seen, out);
}

// Callers must let the scene finish opening its popup first, as one still in transition is left
// out.
QList<QObject *> openPopups(const UiSceneRun &run) {
    QSet<QObject *> seen;
    QList<QObject *> out;
    collectOpenPopups(run.root(), seen, out);
    // The message bar is not something the person opened.
    out.removeIf([](QObject *popup) { return popup->objectName() == QLatin1String("snackbarHost"); });
    return out;
}

// The item named `name` that is shown, where hidden copies (the other tab's sheet) share the name.
void collectNamed(QObject *object, const QString &name, QSet<QObject *> &seen, QList<QQuickItem *> &out) {
    // Walks both trees in the same way as collectOpenPopups, but gathers every item with the name,
    // hidden ones included; findShown makes the choice.
    if (!object || seen.contains(object))
        return;
    seen.insert(object);
    if (auto *item = qobject_cast<QQuickItem *>(object); item && object->objectName() == name)
        out.append(item);
    for (auto *child : object->children())
        collectNamed(child, name, seen, out);
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (auto *child : item->childItems())
            collectNamed(child, name, seen, out);
}

QQuickItem *findShown(const UiSceneRun &run, const QString &name) {
    QSet<QObject *> seen;
    QList<QQuickItem *> all;
    collectNamed(run.root(), name, seen, all);
    // A window is not an item, so the visual tree has to be entered through its content item.
    // Sharing `seen` between the two calls means nothing is listed twice.
    if (auto *window = qobject_cast<QQuickWindow *>(run.root()))
        collectNamed(window->contentItem(), name, seen, all);
    for (auto *item : all)
        if (item->isVisible())
            return item;
    // With no visible match the first hidden one is returned, or null if there is none, so callers
    // still have to check visibility themselves.
    return all.value(0);
}

// Scene coordinates make items from different parents comparable, for example a message and the
// button it must not cover.
QRectF sceneRectOf(QQuickItem *item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// The menu lies inside the window and each entry is as wide as it needs to read whole.
void checkMenuFits(const UiSceneRun &run, QObject *menu, const char *what) {
    // A failing QVERIFY2 returns from this function alone, not from the test that called it. The
    // failure is still recorded, but code after the call would go on running, so the call belongs
    // at the end of a test.
    QVERIFY2(menu && menu->property("opened").toBool(), what);
    // The popup itself has no place in the scene's item tree; its background is the item that
    // shows where the menu is drawn.
    auto *background = menu->property("background").value<QQuickItem *>();
    QVERIFY2(background, what);
    const QRectF window(0, 0, run.window()->width(), run.window()->height());
    const QRectF rect = sceneRectOf(background);
    // QRectF::contains accepts touching edges, so a menu flush with the window's border passes.
    QVERIFY2(window.contains(rect), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 in a window %6 wide")
                                                   .arg(what)
                                                   .arg(rect.x())
                                                   .arg(rect.y())
                                                   .arg(rect.width())
                                                   .arg(rect.height())
                                                   .arg(window.width())));
    const int count = menu->property("count").toInt();
    QVERIFY2(count > 0, what);
    for (int i = 0; i < count; ++i) {
        QQuickItem *entry = nullptr;
        // Called by name because the menu's C++ class is private to Qt Quick Controls. `entry`
        // starts as null, so a call that fails is caught by the next check.
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem *, entry), Q_ARG(int, i));
        QVERIFY2(entry, what);
        // Half a unit of slack absorbs fractional layout: an entry needing 200 passes at 199.6 and
        // fails at 199.4, where its text would begin to be cut.
        QVERIFY2(entry->width() + 0.5 >= entry->implicitWidth(),
                 qPrintable(QStringLiteral("%1: entry %2 is %3 wide but needs %4")
                                .arg(what)
                                .arg(entry->property("text").toString())
                                .arg(entry->width())
                                .arg(entry->implicitWidth())));
    }
}

} // namespace

// The _data functions fill the table for the test of the same name, which then runs once per row
// with the values taken out by QFETCH.
class KitSceneTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Set before any scene exists, because the help sheet's version line is expected to read
        // "Version 1.0.1 (Build 18)": the part before the plus sign is the version, the part after
        // it the build.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.1+18"));
        prepareUiScenes();
    }
    // Tests here choose other themes and do not put the first one back, so each row has to begin
    // from the reset state.
    void init() { OrvaneThemeService::instance()->resetForTests(); }

    // Every screen and sheet loads in each look, comes to rest, and restyles to the others, without a
    // single warning.
    void scenesLoadWithoutWarnings_data() {
        // A whole UiScene travels as a column, which is why the type is declared to the meta-type
        // system near the top of the file.
        QTest::addColumn<UiScene>("scene");
        for (const auto &scene : uiScenes()) {
            // A scene with a look of its own gets a single row. Any other gets one row per mode,
            // named "scene/mode", so a failure tells which look broke.
            if (scene.mode) {
                QTest::newRow(qPrintable(scene.name)) << scene;
                continue;
            }
            for (auto mode : OrvaneThemeModeX::all()) {
                // The list's entry is const and is used again for the next mode, hence a copy for
                // each row.
                UiScene inMode = scene;
                inMode.mode = mode;
                QTest::addRow("%s/%s", qPrintable(scene.name), qPrintable(OrvaneThemeModeX::name(mode)))
                    << inMode;
            }
        }
    }
    void scenesLoadWithoutWarnings() {
        QFETCH(UiScene, scene);
        UiSceneRun run(scene);
        QVERIFY(run.window());
        // Idle movement has to be over before the restyling starts, or a layout loop in the scene
        // would be mixed up with the effects of the theme change.
        QVERIFY2(run.becameStill(), "the screen keeps laying itself out or animating while idle");
        // Dereferencing the mode is sound because the data function adds no row without one. The
        // scene's own look is skipped, as choosing it would restyle nothing.
        for (auto mode : OrvaneThemeModeX::all())
            if (mode != *scene.mode)
                OrvaneThemeService::instance()->choose(OrvaneThemeModeX::name(mode));
        // Restyling re-evaluates every binding at once; what it sets going is colour animations alone,
        // so the warnings are all in once the new colours are drawn.
        QVERIFY(waitForFrame(run.window()));
        // Read at the very end, so warnings from loading, from resting and from each restyling are
        // all counted.
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    void helpSheetStaysWithinEightyPercentAndScrollsToTheFooter() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("help-sheet-short")));
        auto *sheet = find(run, "helpSheet");
        QVERIFY(sheet);
        QVERIFY(sheet->property("opened").toBool());
        const qreal windowHeight = run.window()->height();
        // The half unit allows for rounding: in a window 600 high the sheet may be up to 480.5.
        QVERIFY(sheet->property("height").toReal() <= windowHeight * 0.8 + 0.5);
        auto *flick = sheet->property("flickable").value<QQuickItem *>();
        QVERIFY(flick);
        const qreal contentHeight = flick->property("contentHeight").toReal();
        // Makes sure there is something to scroll; if the content fitted, the check on the footer
        // below would prove nothing.
        QVERIFY(contentHeight > flick->height());

        auto *footer = find<QQuickItem>(run, "aboutFooter");
        QVERIFY(footer);
        // The footer has to have content in its "item" property, or an empty footer could pass the
        // position check.
        QVERIFY(footer->property("item").value<QQuickItem *>());
        // The furthest scroll position is the content's height less the viewport's: content of 900
        // in a view of 400 ends at 500.
        flick->setProperty("contentY", contentHeight - flick->height());
        run.settle(100);
        // Mapped into the flickable's coordinates, where 0 is the top of the viewport and its
        // height the bottom edge, so the result already includes the scrolling.
        const QPointF bottom = footer->mapToItem(flick, QPointF(0, footer->height()));
        QVERIFY(bottom.y() <= flick->height() + 0.5);
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    void helpSheetFooterShowsTheProgramVersion() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("help-sheet")));
        // Once: the tappable line says it, the footer above it does not repeat it.
        auto *toggleLine = find(run, "versionLabel");
        QVERIFY(toggleLine);
        // Waits for the text, so the version may be filled in after the sheet has opened.
        QTRY_COMPARE(toggleLine->property("text").toString(), QStringLiteral("Version 1.0.1 (Build 18)"));
        auto *line = find<QQuickItem>(run, "versionLine");
        QVERIFY(line);
        // The separate line still exists as an object; what must not happen is that it shows the
        // version a second time.
        QVERIFY(!line->isVisible());
    }

    void appearanceChoiceAppliesAtOnceAndTheSheetStaysOpen() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("appearance-sheet")));
        auto *row = find<QQuickItem>(run, "mode_classic");
        QVERIFY(row);
        clickCentre(run.window(), row);
        // Compared without waiting: the choice must have reached the service by the time the click
        // returns.
        QCOMPARE(OrvaneThemeService::instance()->mode(), OrvaneThemeMode::classic);
        run.settle(300);
        // Checked after a pause, so that a sheet closing with an animation would have had time to
        // disappear.
        auto *title = find(run, "appearanceTitle");
        QVERIFY(title && title->property("visible").toBool());
        // A second choice in the same sheet shows that it still takes clicks after it has restyled
        // itself.
        clickCentre(run.window(), find<QQuickItem>(run, "mode_highContrast"));
        QCOMPARE(OrvaneThemeService::instance()->mode(), OrvaneThemeMode::highContrast);
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    void headerBackButtonHeightAndLogo() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("kit-headers")));
        auto *plain = find<QQuickItem>(run, "plainHeader");
        auto *pushed = find<QQuickItem>(run, "backHeader");
        auto *full = find<QQuickItem>(run, "fullHeader");
        QVERIFY(plain && pushed && full);
        // Asked for, but nothing to go back to.
        QVERIFY(!plain->findChild<QQuickItem *>(QStringLiteral("backButton"))->isVisible());
        // Both headers contain a back button, and visibility is what tells them apart. The heights
        // below follow from that: 77 without the button and 133 with it, a difference of 56.
        QVERIFY(pushed->findChild<QQuickItem *>(QStringLiteral("backButton"))->isVisible());
        QCOMPARE(plain->height(), 77.0);
        QCOMPARE(pushed->height(), 133.0);
        // The real logo where it loads, the shared-folder icon where it does not.
        QVERIFY(!full->findChild<QQuickItem *>(QStringLiteral("fallbackIcon"))->isVisible());
        QVERIFY(pushed->findChild<QQuickItem *>(QStringLiteral("fallbackIcon"))->isVisible());
    }

    // Holds on to both page pointers from the start, so the last comparison can tell a page that
    // was hidden and shown again from one that was built anew.
    void switchingTabsKeepsBothPagesAlive() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("home-light")));
        auto *share = find<QQuickItem>(run, "sharePage");
        auto *receive = find<QQuickItem>(run, "receivePage");
        QVERIFY(share && receive);
        QVERIFY(share->isVisible());
        QVERIFY(!receive->isVisible());
        clickCentre(run.window(), find<QQuickItem>(run, "destination_Receive"));
        // The receive page has to appear first; by then the share page must be hidden, which is
        // why that is checked without another wait.
        QTRY_VERIFY(receive->isVisible());
        QVERIFY(!share->isVisible());
        clickCentre(run.window(), find<QQuickItem>(run, "destination_Share"));
        QTRY_VERIFY(share->isVisible());
        // Same objects: nothing was rebuilt.
        QCOMPARE(find<QQuickItem>(run, "receivePage"), receive);
    }

    // Every entry of the dashboard's settings menu, chosen with the mouse, opens what it names.
    void settingsMenuEntriesOpenTheirScreens_data() {
        // "entry" is completed to an object name with "menu_", so "MaxAge" clicks "menu_MaxAge";
        // "opened" is the object name of what must appear.
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("opened");
        QTest::newRow("history") << "History"
                                 << "shareHistoryScreen";
        QTest::newRow("age limit") << "MaxAge"
                                   << "ageLimitDialog";
        QTest::newRow("internet access") << "Internet"
                                         << "relaySettingsSheet";
        QTest::newRow("appearance") << "Appearance"
                                    << "appearanceSheet";
        QTest::newRow("device name") << "DeviceName"
                                     << "deviceNameDialog";
    }
    void settingsMenuEntriesOpenTheirScreens() {
        QFETCH(QString, entry);
        QFETCH(QString, opened);
        UiSceneRun run(uiSceneNamed(QStringLiteral("dashboard-empty")));
        clickCentre(run.window(), find<QQuickItem>(run, "settingsButton"));
        auto *menu = find(run, "settingsMenu");
        QVERIFY(menu);
        // The entries are clicked only once the menu is fully open, because their position still
        // changes while it animates.
        QTRY_VERIFY(menu->property("opened").toBool());
        auto *item = find<QQuickItem>(run, qPrintable(QStringLiteral("menu_") + entry));
        QVERIFY(item);
        clickCentre(run.window(), item);
        // The history is a page pushed on the navigation stack, not a popup, so it shows as a
        // depth of 2 with the page on top; the other entries open a popup with an "opened"
        // property.
        if (opened == QStringLiteral("shareHistoryScreen")) {
            auto *routes = find(run, "routes");
            QVERIFY(routes);
            QTRY_COMPARE(routes->property("depth").toInt(), 2);
            QTRY_COMPARE(routes->property("currentItem").value<QObject *>()->objectName(), opened);
        } else {
            auto *popup = find(run, qPrintable(opened));
            QVERIFY(popup);
            QTRY_VERIFY(popup->property("opened").toBool());
        }
    }

    void requiredUpdateDialogCannotBeDismissed() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("update-required")));
        auto *dialog = find(run, "updateRequiredDialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVERIFY(!find<QQuickItem>(run, "updateBar")->isVisible());
        // Tries the two usual ways to dismiss a popup, Esc and a press outside it; the point 8
        // units in from the lower left corner is meant to lie beside the dialog.
        QTest::keyClick(run.window(), Qt::Key_Escape);
        QTest::mouseClick(run.window(), Qt::LeftButton, {}, QPoint(8, run.window()->height() - 8));
        // A dialog that had begun to close would no longer count as opened after this pause, so
        // the check below is not made too early.
        run.settle(300);
        QVERIFY(dialog->property("opened").toBool());
    }

    // A required update that failed shows why, with "Retry" and "Quit"; before that, only "Update".
    void requiredUpdateDialogShowsItsFailure_data() {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("quit");
        // An empty error stands for "no message": the test expects the error item to be hidden and
        // its text to be empty in that row.
        QTest::newRow("waiting") << "update-required"
                                 << ""
                                 << "Update" << false;
        QTest::newRow("failed") << "update-required-failed"
                                << "Update failed: Could not open the package (error): No application could "
                                   "open /tmp/sendwick-setup_1714000000000.deb"
                                << "Retry" << true;
    }
    void requiredUpdateDialogShowsItsFailure() {
        QFETCH(QString, scene);
        QFETCH(QString, error);
        QFETCH(QString, action);
        QFETCH(bool, quit);
        UiSceneRun run(uiSceneNamed(scene));
        auto *dialog = find(run, "updateRequiredDialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        auto *message = find<QQuickItem>(run, "requiredError");
        QVERIFY(message);
        // One expression covers both rows: the message is visible exactly when the row has an
        // error text.
        QCOMPARE(message->isVisible(), !error.isEmpty());
        QCOMPARE(message->property("text").toString(), error);
        auto *button = find<QQuickItem>(run, "requiredUpdateButton");
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->property("text").toString(), action);
        auto *quitButton = find<QQuickItem>(run, "requiredQuitButton");
        QVERIFY(quitButton);
        QCOMPARE(quitButton->isVisible(), quit);
        // The label is compared in both rows, also where the button is hidden, so the text must
        // not depend on the failure.
        QCOMPARE(quitButton->property("text").toString(), QStringLiteral("Quit"));
    }

    // The bar's button reads as written, bold, like the kit's other text buttons (not in capitals).
    void updateBarButtonKeepsItsCase_data() {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("label");
        QTest::newRow("available") << "update-available"
                                   << "Update";
        QTest::newRow("failed") << "update-failed"
                                << "Retry";
    }
    void updateBarButtonKeepsItsCase() {
        QFETCH(QString, scene);
        QFETCH(QString, label);
        UiSceneRun run(uiSceneNamed(scene));
        auto *action = find<QQuickItem>(run, "updateAction");
        QVERIFY(action);
        QTRY_VERIFY(action->isVisible());
        QCOMPARE(action->property("text").toString(), label);
        const QFont font = action->property("font").value<QFont>();
        // A style may set capitals through the font while the "text" property stays as written, so
        // comparing the text alone would miss it.
        QCOMPARE(font.capitalization(), QFont::MixedCase);
        QVERIFY(font.bold());
    }

    void versionTapsRevealTheTestBuildSwitch() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("help-sheet")));
        auto *sheet = find(run, "helpSheet");
        auto *tapArea = find<QQuickItem>(run, "versionTapArea");
        auto *row = find<QQuickItem>(run, "testBuildsRow");
        QVERIFY(sheet && tapArea && row);
        auto *flickable = sheet->property("flickable").value<QObject *>();
        // Scrolls to the end, where the version line is. max() keeps the position at 0 when
        // everything fits: content of 500 in a view of 600 would otherwise give -100.
        flickable->setProperty("contentY", std::max(0.0, flickable->property("contentHeight").toReal() -
                                                             flickable->property("height").toReal()));
        run.settle(100);
        QVERIFY(!row->isVisible());
        // Five clicks in a row on the same spot; the row was checked to be hidden just before, so
        // it is the taps that bring it out.
        for (int tap = 0; tap < 5; ++tap)
            clickCentre(run.window(), tapArea);
        QTRY_VERIFY(row->isVisible());
        QCOMPARE(find(run, "snackbarText")->property("text").toString(),
                 QStringLiteral("Test builds option unlocked"));
        // The sheet scrolls the new switch into view, all of it.
        auto *view = qobject_cast<QQuickItem *>(flickable);
        QVERIFY(view);
        // Gives the lower edge of the row in the viewport's coordinates. It is a lambda because
        // the value changes while the sheet scrolls and has to be worked out anew for every check.
        const auto bottomInView = [&] { return row->mapToItem(view, QPointF(0, row->height())).y(); };
        QTRY_VERIFY2(bottomInView() <= view->height() + 0.5, qPrintable(QString::number(bottomInView())));
        // Looked at again after a pause, as the row could be in view for a moment and then be
        // pushed out while the sheet is still growing or scrolling.
        run.settle(400);
        QVERIFY2(bottomInView() <= view->height() + 0.5, qPrintable(QString::number(bottomInView())));
        // The upper edge matters too: a sheet scrolled too far would satisfy the check on the
        // lower edge and still cut off the top of the row.
        QVERIFY(row->mapToItem(view, QPointF(0, 0)).y() >= 0);
    }

    // Both settings menus run the manual check; a build without a feed says so.
    void checkForUpdatesFromBothTabs_data() {
        // The column holds the object name of each tab's page; both are in the home scene at once,
        // so no change of tab is needed.
        QTest::addColumn<QString>("screen");
        QTest::newRow("share") << "hostDashboard";
        QTest::newRow("receive") << "receivePage";
    }
    void checkForUpdatesFromBothTabs() {
        QFETCH(QString, screen);
        UiSceneRun run(uiSceneNamed(QStringLiteral("home-light")));
        auto *page = find(run, qPrintable(screen));
        QVERIFY(page);
        // Invoked by name on the page, which skips the menu and its clicks. The call returns false
        // when the page has no such method, so a renamed one fails here and not at the wait below.
        QVERIFY(QMetaObject::invokeMethod(page, "checkUpdatesRequested"));
        auto *text = find(run, "snackbarText");
        QVERIFY(text);
        // Not a dead end: whoever installed this build brings its updates.
        QTRY_COMPARE(text->property("text").toString(),
                     QStringLiteral("Updates for this build come from your system's package manager."));
    }

    // The bar's reason is read whole: it wraps, and the bar grows to hold every line of it.
    void updateBarWrapsALongReason() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("update-failed-long")));
        auto *bar = find<QQuickItem>(run, "updateBar");
        auto *message = find<QQuickItem>(run, "updateMessage");
        QVERIFY(bar && message);
        QTRY_VERIFY(bar->isVisible());
        // The end of the long reason has to be in the text itself, so a message shortened before
        // it reached the bar is caught too.
        QVERIFY(message->property("text").toString().endsWith(QLatin1String("1798837680921.deb")));
        QVERIFY(!message->property("truncated").toBool());
        // More than one line proves that the text wrapped; a window wide enough for one line would
        // leave the growth of the bar untested.
        QVERIFY(message->property("lineCount").toInt() > 1);
        const QRectF text = sceneRectOf(message);
        const QRectF room = sceneRectOf(bar);
        // Two steps are needed: the text must fit its item, and the item must fit the bar. Text
        // painted beyond its item would escape the second check.
        QVERIFY(message->property("contentHeight").toReal() <= message->height() + 0.5);
        QVERIFY2(room.contains(text),
                 qPrintable(
                     QStringLiteral("text %1 high in a bar %2 high").arg(text.height()).arg(room.height())));
    }

    // Opening the folder one wants (a double-click) leaves "Share this folder" usable and sharing that
    // folder; added while sharing is off, the message that follows starts sharing.
    void openedFolderIsSharedAndSharingOffered() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("folder-picker")));
        auto *picker = find(run, "folderPicker");
        QVERIFY(picker);
        QTRY_VERIFY(picker->property("opened").toBool());
        auto *trips = find<QQuickItem>(run, "entry_Trips");
        QVERIFY(trips);
        // The centre in scene coordinates is what mouseDClick expects as a position in the window,
        // rounded there to whole points.
        const QPointF centre = trips->mapToScene(QPointF(trips->width() / 2, trips->height() / 2));
        QTest::mouseDClick(run.window(), Qt::LeftButton, {}, centre.toPoint());
        auto *where = find(run, "openFolderText");
        QVERIFY(where);
        QTRY_VERIFY(where->property("text").toString().endsWith(QStringLiteral("/Photos/Trips")));
        auto *share = find<QQuickItem>(run, "shareFolderButton");
        QVERIFY(share);
        // Opening a folder also leaves nothing selected in the new listing, and the button must be
        // usable all the same, for the open folder.
        QVERIFY(share->isEnabled());
        QCOMPARE(share->property("text").toString(), QStringLiteral("Share this folder"));
        auto *target = find(run, "folderTargetText");
        QVERIFY(target);
        QCOMPARE(target->property("text").toString(), QStringLiteral("Shares Trips and everything in it"));

        // A typed path that isn't a folder says so and keeps the folder open.
        auto *field = find<QQuickItem>(run, "folderPathField");
        QVERIFY(field);
        // Key events go to the item with the keyboard focus, so the field must have it before the
        // letters are sent.
        field->forceActiveFocus();
        for (const char key : {'N', 'o', 'p', 'e'})
            QTest::keyClick(run.window(), key);
        QTest::keyClick(run.window(), Qt::Key_Return);
        auto *error = find(run, "folderPathError");
        QVERIFY(error);
        QTRY_VERIFY(error->property("text").toString().startsWith(QStringLiteral("There is no folder at ")));
        // The picker is still on "Trips" after the wrong path, which is what the click below
        // relies on to share the right folder.
        QVERIFY(share->isEnabled());

        clickCentre(run.window(), share);
        // "opened" already turns false when closing begins, so the message is awaited separately
        // afterwards.
        QTRY_VERIFY(!picker->property("opened").toBool());
        auto *text = find(run, "snackbarText");
        QVERIFY(text);
        QTRY_COMPARE(text->property("text").toString(), QStringLiteral("Trips added. Sharing is off."));
        auto *action = find<QQuickItem>(run, "snackbarAction");
        QVERIFY(action);
        QCOMPARE(action->property("text").toString(), QStringLiteral("Start sharing"));
        // The message's action has to lead to sharing without a visit to the switch; the summary
        // line is where the result is read.
        clickCentre(run.window(), action);
        auto *status = find(run, "summaryLine");
        QVERIFY(status);
        QTRY_VERIFY(status->property("text").toString().endsWith(QStringLiteral(" shared")));
        // Then what to do on the other device, in one line.
        auto *next = find<QQuickItem>(run, "nextStepLine");
        QVERIFY(next);
        QTRY_VERIFY(next->isVisible());
        // Name and PIN come from the running app state, so the sentence is compared whole without
        // fixed values for either.
        QCOMPARE(next->property("text").toString(),
                 QStringLiteral("On your other device, open Sendwick → Receive and pick %1; the PIN is %2.")
                     .arg(run.appState()->deviceName(), run.appState()->pin()));
    }

    // A message that stays until dismissed never lies over a button: not the internet sheet's Save, not
    // "Download (N)" while files are ticked, not the bottom tabs of a narrow window.
    void messagesNeverCoverAButton_data() {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("button");
        // 0 keeps the scene's own width. The bottom tabs are tried both ways, at 640 and at the
        // scene's width.
        QTest::addColumn<int>("width"); // the window's, when not the scene's
        QTest::newRow("share side's internet sheet") << "dashboard-internet"
                                                     << "relayApply" << 0;
        QTest::newRow("receive side's internet sheet") << "relay-settings-sheet"
                                                       << "relayApply" << 0;
        QTest::newRow("download location sheet") << "download-settings-sheet"
                                                 << "chooseFolder" << 0;
        QTest::newRow("ticking files") << "browse-selecting"
                                       << "downloadSelected" << 0;
        QTest::newRow("bottom tabs, narrow") << "home-light"
                                             << "bottomNavigation" << 640;
        QTest::newRow("bottom tabs, wide") << "home-light"
                                           << "bottomNavigation" << 0;
    }
    void messagesNeverCoverAButton() {
        QFETCH(QString, scene);
        QFETCH(QString, button);
        QFETCH(int, width);
        UiSceneRun run(uiSceneNamed(scene));
        // Resized before the message is shown, so the message is placed for the final width.
        if (width > 0)
            run.window()->resize(width, run.window()->height());
        auto *host = find(run, "snackbarHost");
        QVERIFY(host);
        QQuickItem *target = nullptr;
        // The search is part of the awaited expression, so it is repeated until a visible button
        // turns up; a hidden copy found first is replaced on a later try.
        QTRY_VERIFY((target = findShown(run, button)) && target->isVisible());
        auto *queue = host->property("queue").value<QObject *>();
        QVERIFY(queue);
        int id = 0;
        // Puts a message with an action straight into the queue. The return type must be spelled
        // out as int to match the method, or the call fails and QVERIFY reports it.
        QVERIFY(QMetaObject::invokeMethod(queue, "show", Q_RETURN_ARG(int, id),
                                          Q_ARG(QString, QStringLiteral("Photos added. Sharing is off.")),
                                          Q_ARG(QString, QStringLiteral("Start sharing")), Q_ARG(int, 0)));
        auto *message = host->property("background").value<QQuickItem *>();
        QVERIFY(message);
        QTRY_VERIFY(host->property("opened").toBool());
        // Both rectangles are taken after this pause, when neither the message nor the button
        // moves any more.
        run.settle(400);
        const QRectF shown = sceneRectOf(message);
        const QRectF covered = sceneRectOf(target);
        // QRectF::intersects is false for rectangles that only share an edge, so a message resting
        // directly on top of the button passes.
        QVERIFY2(!shown.intersects(covered),
                 qPrintable(QStringLiteral("the message at %1,%2 %3x%4 covers %5 at %6,%7 %8x%9")
                                .arg(shown.x())
                                .arg(shown.y())
                                .arg(shown.width())
                                .arg(shown.height())
                                .arg(button)
                                .arg(covered.x())
                                .arg(covered.y())
                                .arg(covered.width())
                                .arg(covered.height())));
        // Still in the window, whole.
        QVERIFY(QRectF(0, 0, run.window()->width(), run.window()->height()).contains(shown));
    }

    // A folder holding hidden folders is shared only once the person has said yes to the question.
    void sharingAFolderWithHiddenFoldersIsAsked() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("folder-picker-hidden")));
        auto *picker = find(run, "folderPicker");
        QVERIFY(picker);
        QTRY_VERIFY(picker->property("opened").toBool());
        // Confirms which folder is open before anything is shared, since the question's title and
        // text below depend on it.
        QVERIFY(
            find(run, "openFolderText")->property("text").toString().endsWith(QLatin1String("/Projects")));
        auto *share = find<QQuickItem>(run, "shareFolderButton");
        auto *question = find(run, "shareQuestionDialog");
        QVERIFY(share && question);
        clickCentre(run.window(), share);
        QTRY_VERIFY(question->property("opened").toBool());
        QCOMPARE(question->property("title").toString(), QStringLiteral("Share Projects?"));
        QCOMPARE(
            find(run, "shareQuestionText")->property("text").toString(),
            QStringLiteral("Projects holds hidden folders (.git), where programs keep settings and keys. "
                           "Sharing it offers what they hold too."));
        clickCentre(run.window(), find<QQuickItem>(run, "shareQuestionCancel"));
        // Waits for "visible" and not just "opened", so the dialog is gone from the screen and
        // cannot swallow the next click on the share button.
        QTRY_VERIFY(!question->property("visible").toBool());
        QVERIFY(picker->property("opened").toBool());
        // Saying no must leave the index empty and the picker open, ready for the second attempt.
        QVERIFY(run.appState()->fileIndex()->folders().isEmpty());

        clickCentre(run.window(), share);
        QTRY_VERIFY(question->property("opened").toBool());
        clickCentre(run.window(), find<QQuickItem>(run, "shareQuestionConfirm"));
        QTRY_VERIFY(!picker->property("visible").toBool());
        // The folder is awaited, as it may be added after the picker has closed; a size of exactly
        // 1 also shows that the earlier refusal added nothing.
        QTRY_COMPARE(run.appState()->fileIndex()->folders().size(), 1);
        QVERIFY(run.appState()->fileIndex()->folders().first().path.endsWith(QLatin1String("/Projects")));
    }

    // The internet sheet confirms a save; closed, the dashboard still tells how the relay stands.
    void relaySaveIsConfirmedAndItsStatusStaysInSight() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("dashboard-internet")));
        auto *sheet = find(run, "relaySettingsSheet");
        auto *field = find<QQuickItem>(run, "relayAddressField");
        auto *save = find<QQuickItem>(run, "relayApply");
        QVERIFY(sheet && field && save);
        QTRY_VERIFY(sheet->property("opened").toBool());
        auto *saved = find<QQuickItem>(run, "relaySaved");
        QVERIFY(saved);
        // Hidden before the save, so its appearance afterwards can be put down to the click.
        QVERIFY(!saved->isVisible());
        field->setProperty("text", QStringLiteral("192.168.1.30:8080"));
        clickCentre(run.window(), save);
        QTRY_VERIFY(saved->isVisible());
        QCOMPARE(find(run, "relaySavedText")->property("text").toString(),
                 QStringLiteral("Relay settings saved"));

        auto *onCard = find<QQuickItem>(run, "dashboardRelayStatus");
        QVERIFY(onCard);
        // The card shows no relay status while internet access is off; the switch clicked next is
        // what brings it up.
        QVERIFY(!onCard->isVisible());
        clickCentre(run.window(), find<QQuickItem>(run, "internetSwitchRow"));
        QTRY_VERIFY(run.appState()->hostInternetEnabled());
        // Closes the sheet from the keyboard; what follows must be readable on the dashboard
        // itself.
        QTest::keyClick(run.window(), Qt::Key_Escape);
        QTRY_VERIFY(!sheet->property("visible").toBool());
        QTRY_VERIFY(onCard->isVisible());
        // Looked up inside the card, because the name "relayStatusText" may also be used
        // elsewhere, such as in the sheet. Sharing is off in this scene, hence the wording.
        QCOMPARE(onCard->findChild<QObject *>(QStringLiteral("relayStatusText"))->property("text").toString(),
                 QStringLiteral("Turn on sharing to connect"));
    }

    // The Share tab lists the paired devices; "Remove" asks, then takes that device away and no other.
    void pairedDeviceIsRemovedAlone() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("dashboard-paired")));
        auto *section = find<QQuickItem>(run, "pairedDevices");
        auto *phone = find<QQuickItem>(run, "pairedDevice_0a1b2c3d");
        auto *laptop = find<QQuickItem>(run, "pairedDevice_99887766");
        QVERIFY(section && phone && laptop);
        QVERIFY(section->isVisible());
        // The one seen most recently comes first.
        QVERIFY(sceneRectOf(phone).top() < sceneRectOf(laptop).top());
        // Collects the visible texts of a row by walking its child items level by level, with the
        // list serving as a queue. Hidden texts are left out, but the walk still goes through
        // their children.
        const auto texts = [](QQuickItem *row) {
            QStringList out;
            QList<QQuickItem *> items{row};
            while (!items.isEmpty()) {
                QQuickItem *item = items.takeFirst();
                if (item->inherits("QQuickText") && item->isVisible())
                    out.append(item->property("text").toString());
                items.append(item->childItems());
            }
            return out;
        };
        const QStringList phoneTexts = texts(phone);
        QVERIFY2(phoneTexts.contains(QStringLiteral("Dana's Phone")), qPrintable(phoneTexts.join('|')));
        QVERIFY2(std::any_of(phoneTexts.begin(), phoneTexts.end(),
                             [](const QString &t) {
                                 // Only the fixed parts are compared, as the dates in between
                                 // depend on when the test runs.
                                 return t.startsWith(QStringLiteral("Paired ")) &&
                                        t.contains(QStringLiteral(" · last seen ")) &&
                                        t.endsWith(QStringLiteral(" · 3 files fetched"));
                             }),
                 qPrintable(phoneTexts.join('|')));
        QVERIFY(texts(laptop).contains(QStringLiteral("Work Laptop")));

        clickCentre(run.window(), find<QQuickItem>(run, "removeDevice_99887766"));
        auto *dialog = find(run, "removeDeviceDialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(dialog->property("title").toString(), QStringLiteral("Remove Work Laptop?"));
        clickCentre(run.window(), find<QQuickItem>(run, "removeDeviceConfirm"));
        auto *text = find(run, "snackbarText");
        QVERIFY(text);
        QTRY_COMPARE(text->property("text").toString(),
                     QStringLiteral("Work Laptop removed. It can pair again with the PIN."));
        // Awaited, because the row may outlive the message by a moment; the other device's row
        // must still be there after it.
        QTRY_VERIFY(!findInScene(run, QStringLiteral("pairedDevice_99887766")));
        QVERIFY(findInScene(run, QStringLiteral("pairedDevice_0a1b2c3d")));
        // The row on screen is not enough: the stored pairing has to be gone too, leaving the one
        // that belongs to the other device.
        QCOMPARE(run.appState()->settings()->issuedTokens().size(), 1);
    }

    // Esc closes whatever sheet, dialog or menu the scene opened, and leaves the picture preview.
    void escapeClosesIt_data() {
        QTest::addColumn<QString>("scene");
        for (const char *name :
             {"appearance-sheet", "help-sheet", "kit-dialog", "dashboard-age-limit", "dashboard-device-name",
              "dashboard-internet", "folder-picker", "dashboard-menu", "pin-dialog", "auto-download-sheet",
              "download-settings-sheet", "relay-settings-sheet", "browse-sort-menu",
              "dashboard-remove-device"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void escapeClosesIt() {
        QFETCH(QString, scene);
        UiSceneRun run(uiSceneNamed(scene));
        // The list is taken before the key press and read after it, so the popups of these scenes
        // must outlive their closing.
        const QList<QObject *> open = openPopups(run);
        // Without this an empty list would pass the loop below and the test would check nothing.
        QVERIFY2(!open.isEmpty(), "the scene opened nothing");
        QTest::keyClick(run.window(), Qt::Key_Escape);
        run.settle(400);
        // "visible" turns false only after the closing transition, so this shows that the popup is
        // gone and not merely on its way out.
        for (QObject *popup : open)
            QVERIFY2(!popup->property("visible").toBool(), qPrintable(popup->objectName()));
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    void escapeLeavesThePicturePreview() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("image-preview")));
        QTRY_VERIFY(find<QQuickItem>(run, "imagePreview") &&
                    find<QQuickItem>(run, "imagePreview")->isVisible());
        QTest::keyClick(run.window(), Qt::Key_Escape);
        // The preview may be destroyed or just hidden; either counts as left. findInScene is used
        // here because find() would warn on each try once the item is gone.
        QTRY_VERIFY(!findInScene(run, "imagePreview") ||
                    !qobject_cast<QQuickItem *>(findInScene(run, "imagePreview"))->isVisible());
        QTRY_VERIFY(qobject_cast<QQuickItem *>(findInScene(run, "browseScreen"))->isVisible());
    }

    // Esc, Alt+Left and Backspace take a pushed page back to the one below, as its back button does.
    void keysGoBackFromPushedPages_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("scene");
        QTest::newRow("browse") << "browseScreen"
                                << "browse";
        QTest::newRow("history") << "shareHistoryScreen"
                                 << "dashboard-empty";
        QTest::newRow("exclusions") << "exclusionsScreen"
                                    << "dashboard-sharing";
    }
    void keysGoBackFromPushedPages() {
        QFETCH(QString, page);
        QFETCH(QString, scene);
        UiSceneRun run(uiSceneNamed(scene));
        // Puts the page in question on the stack again for the next key. A QTRY_VERIFY that fails
        // inside the lambda leaves only the lambda, but marks the test as failed.
        const auto push = [&] {
            if (page == QLatin1String("shareHistoryScreen")) {
                clickCentre(run.window(), find<QQuickItem>(run, "settingsButton"));
                QTRY_VERIFY(find(run, "settingsMenu")->property("opened").toBool());
                run.settle(300);
                clickCentre(run.window(), find<QQuickItem>(run, "menu_History"));
                // A key pressed while the menu is still closing would go to the menu.
                QTRY_VERIFY(!find(run, "settingsMenu")->property("visible").toBool());
            } else if (page == QLatin1String("exclusionsScreen")) {
                QTRY_VERIFY(findInScene(run, "excludeButton") &&
                            find<QQuickItem>(run, "excludeButton")->isVisible());
                clickCentre(run.window(), find<QQuickItem>(run, "excludeButton"));
            } else {
                QMetaObject::invokeMethod(run.root(), "prepare");
            }
        };
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
        } keys[] = {{Qt::Key_Escape, Qt::NoModifier},
                    {Qt::Key_Left, Qt::AltModifier},
                    {Qt::Key_Backspace, Qt::NoModifier}};
        for (const auto &k : keys) {
            // Gives the failure message the key's readable form, such as "Alt+Left"; kept in a
            // variable so the text outlives the macros that use it.
            const QByteArray what = QKeySequence(k.key | k.modifiers).toString().toLatin1();
            // A scene may open with the page already pushed, in which case the first key acts on
            // that one; later rounds find it gone and push it anew.
            if (!findInScene(run, page))
                push();
            QQuickItem *pushed = nullptr;
            QTRY_VERIFY2((pushed = qobject_cast<QQuickItem *>(findInScene(run, page))) && pushed->isVisible(),
                         what);
            // A page's parent item is the stack view that holds it. QPointer turns null if the
            // stack is destroyed, so the variable never dangles while the page is being removed.
            QPointer<QQuickItem> stack = pushed->parentItem();
            QVERIFY(stack);
            QTRY_COMPARE(stack->property("depth").toInt(), 2);
            // The stack is busy while a page slides in or out; a key sent then could be ignored,
            // so the test waits before and after pressing.
            QTRY_VERIFY(!stack->property("busy").toBool());
            QTest::keyClick(run.window(), k.key, k.modifiers);
            QTRY_VERIFY2(stack->property("depth").toInt() == 1, what);
            QTRY_VERIFY(!stack->property("busy").toBool());
            // Leaving the stack and being destroyed are two moments. If the next round started in
            // between, it would find the dying page and skip the push.
            QTRY_VERIFY(!findInScene(run, page));
        }
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    // Menus stay inside the window and show their entries whole, in a narrow and a wide window.
    void menusFitTheWindow_data() {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("opener"); // the button to click, or "" when the scene opens it
        QTest::addColumn<QString>("menu");
        QTest::addColumn<int>("width");
        // Each menu is tried in both widths, with the width in the row's name, for example
        // "sort/640".
        for (int width : {640, 1280}) {
            QTest::addRow("dashboard settings/%d", width) << "dashboard-menu"
                                                          << ""
                                                          << "settingsMenu" << width;
            QTest::addRow("receive settings/%d", width) << "discover-peers"
                                                        << "settingsAction"
                                                        << "receiveMenu" << width;
            QTest::addRow("device/%d", width) << "discover-peers"
                                              << "peer_5e1f00d1/peerMenuButton"
                                              << "peer_5e1f00d1/peerMenu" << width;
            QTest::addRow("sort/%d", width) << "browse-sort-menu"
                                            << ""
                                            << "sortMenu" << width;
        }
    }
    void menusFitTheWindow() {
        QFETCH(QString, scene);
        QFETCH(QString, opener);
        QFETCH(QString, menu);
        QFETCH(int, width);
        UiScene narrowed = uiSceneNamed(scene);
        // The size is changed in a copy of the scene before the run starts, so the window is laid
        // out at this width from the beginning.
        narrowed.size.setWidth(width);
        UiSceneRun run(narrowed);
        // "row/name" names something inside a row.
        const auto named = [&](const QString &path) -> QObject * {
            // Splits as in the row "peer_5e1f00d1/peerMenu": first the row, then the menu inside
            // it, since each device's row may have a menu of the same name.
            QObject *holder = findInScene(run, path.section('/', 0, 0));
            const QString inner = path.section('/', 1);
            return inner.isEmpty() || !holder ? holder : holder->findChild<QObject *>(inner);
        };
        if (!opener.isEmpty()) {
            auto *button = qobject_cast<QQuickItem *>(named(opener));
            QVERIFY(button);
            QTRY_VERIFY(button->isVisible());
            clickCentre(run.window(), button);
        }
        // named() is evaluated afresh on each try, which allows for a menu that is created only
        // when it is opened.
        QTRY_VERIFY(named(menu) && named(menu)->property("opened").toBool());
        run.settle(400);
        checkMenuFits(run, named(menu), qPrintable(menu));
    }

    // Tab puts a visible ring on the control the keyboard is on; Space and Enter press it.
    void tabShowsTheFocusRingAndKeysPress() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("kit-gallery")));
        auto *button = find<QQuickItem>(run, "galleryFilled");
        QVERIFY(button);
        auto *buttonRing = button->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        QVERIFY(buttonRing);
        // A click brings no ring: only the keyboard shows where it is.
        clickCentre(run.window(), button);
        // The click did move the focus to the button, so the missing ring below is due to how the
        // focus arrived and not to its absence.
        QVERIFY(button->hasActiveFocus());
        QVERIFY(!buttonRing->isVisible());

        QQuickItem *focused = nullptr;
        QSet<QQuickItem *> visited;
        // Thirty presses are more than enough to go round the gallery's nine stops three times, so
        // the ring is also checked on later visits.
        for (int i = 0; i < 30; ++i) {
            QTest::keyClick(run.window(), Qt::Key_Tab);
            focused = run.window()->activeFocusItem();
            QVERIFY(focused);
            visited.insert(focused);
            // Controls without a ring among their own descendants are passed over here; this test
            // does not judge them.
            if (auto *ring = focused->findChild<QQuickItem *>(QStringLiteral("focusRing")))
                QVERIFY2(ring->isVisible(), qPrintable(focused->objectName()));
        }
        QVERIFY(visited.size() >= 4);
        // The reason matters: it tells the control that the focus came from the keyboard, which is
        // what brings up the ring. forceActiveFocus() without it gives another reason.
        button->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(buttonRing->isVisible());
        // The string form of the signal is needed because the button's C++ class is not public.
        QSignalSpy pressed(button, SIGNAL(clicked()));
        QTest::keyClick(run.window(), Qt::Key_Return);
        QTest::keyClick(run.window(), Qt::Key_Space);
        // One click for Return and one for Space; a count of 1 would mean that one of the keys
        // does nothing.
        QCOMPARE(pressed.count(), 2);
    }

    // Opening or closing a folder changes its tile's height by thousands of points; the list comes to
    // rest at once instead of animating for seconds after it.
    void folderListRestsAfterATileOpensOrCloses() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("dashboard-sharing")));
        // The list has to be at rest at the start, or movement left over from loading would be
        // blamed on the first click.
        QVERIFY(run.becameStill());
        auto *row = find<QQuickItem>(run, "folderRow_Photos");
        auto *files = find<QQuickItem>(run, "expandedContent");
        QVERIFY(row && files);
        // The tile is open when the scene starts, so the first click closes it and the second
        // opens it again; the value is the state expected after the click.
        for (bool open : {false, true}) {
            clickCentre(run.window(), row);
            QTRY_COMPARE(files->isVisible(), open);
            QVERIFY2(waitUntilStill(run.window(), 1500), open ? "after opening" : "after closing");
        }
    }

    // The hosting switch (no label) ends where the labelled start-up switches below it end.
    void dashboardSwitchesLineUp() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("dashboard-empty")));
        // Measures the switch's track, as the control itself may be wider because of its label. A
        // missing control or track gives -1.
        const auto rightEdge = [&](const char *name) {
            auto *control = find<QQuickItem>(run, name);
            auto *track = control ? control->property("indicator").value<QQuickItem *>() : nullptr;
            return track ? sceneRectOf(track).right() : -1.0;
        };
        // Waits until the layout is done and rules out -1, which would otherwise make two missing
        // switches look lined up.
        QTRY_VERIFY(rightEdge("hostingSwitch") > 0);
        QCOMPARE(rightEdge("hostingSwitch"), rightEdge("autoStartSwitch"));
        QCOMPARE(rightEdge("launchOnBootSwitch"), rightEdge("autoStartSwitch"));
    }

    // "Download (3)" sits in the middle of its wide button.
    void wideButtonCentresItsLabel() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("browse-selecting")));
        auto *button = find<QQuickItem>(run, "downloadSelected");
        QVERIFY(button);
        // The width shows that the button really is stretched; in one just as wide as its label,
        // the label would be centred in any case.
        QTRY_VERIFY(button->isVisible() && button->width() > 300);
        auto *label = button->findChild<QQuickItem *>(QStringLiteral("buttonLabel"));
        QVERIFY(label);
        // Compares the horizontal centres only, and accepts a difference of less than one unit for
        // rounding.
        QTRY_VERIFY(qAbs(sceneRectOf(label).center().x() - sceneRectOf(button).center().x()) < 1);
    }

    // The sort order is one of three: round marks, the chosen one filled.
    void sortMenuUsesRadioMarks() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("browse-sort-menu")));
        auto *menu = findInScene(run, QStringLiteral("sortMenu"));
        QTRY_VERIFY(menu && menu->property("opened").toBool());
        QStringList marks;
        // If the menu reported no entries the loop would not run, but the comparison at the end
        // would still fail against an empty list.
        for (int i = 0; i < menu->property("count").toInt(); ++i) {
            QQuickItem *entry = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem *, entry), Q_ARG(int, i));
            QVERIFY(entry);
            auto *mark = entry->property("indicator").value<QQuickItem *>();
            QVERIFY(mark);
            QCOMPARE(mark->objectName(), QStringLiteral("sortMark"));
            marks << (mark->property("checked").toBool() ? "o" : "-");
        }
        // Checks two things at once: the scene starts with the first order chosen, and no second
        // mark is filled beside it.
        QCOMPARE(marks, (QStringList{"o", "-", "-"}));
    }

    // "New PIN" unpairs every device: it asks first, and only "New PIN" in the question changes it.
    void newPinAsksBeforeUnpairing() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("dashboard-sharing")));
        auto *pin = find(run, "pinText");
        auto *button = find<QQuickItem>(run, "newPinButton");
        QVERIFY(pin && button);
        // The PIN has to be there before it is remembered; with an empty `before`, the PIN's first
        // appearance would later pass for a change.
        QTRY_VERIFY(button->isVisible() && !pin->property("text").toString().isEmpty());
        const QString before = pin->property("text").toString();
        clickCentre(run.window(), button);
        auto *dialog = find(run, "newPinDialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        // Read while the question is open: asking alone must not have changed the PIN yet.
        QCOMPARE(pin->property("text").toString(), before);
        auto *cancel = find<QQuickItem>(run, "newPinCancel");
        QVERIFY(cancel);
        clickCentre(run.window(), cancel);
        // The dialog must be completely gone before the button is clicked again, or the click
        // would land on the dialog's overlay.
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(pin->property("text").toString(), before);

        clickCentre(run.window(), button);
        QTRY_VERIFY(dialog->property("opened").toBool());
        auto *confirm = find<QQuickItem>(run, "newPinConfirm");
        QVERIFY(confirm);
        clickCentre(run.window(), confirm);
        // Awaited, as the new PIN reaches the label through the app state and not directly from
        // the click.
        QTRY_VERIFY(pin->property("text").toString() != before);
    }

    void dialogAndTransientMessageTakeTheirSpace() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("kit-dialog")));
        auto *dialog = find(run, "dialog");
        QVERIFY(dialog);
        QVERIFY(dialog->property("opened").toBool());
        // Title, text and the row of actions, not an empty frame.
        QVERIFY(dialog->property("height").toReal() > 120);

        auto *host = find(run, "snackbarHost");
        QVERIFY(host);
        // The scene comes with a message already showing, so its place can be measured at once
        // without a wait.
        QVERIFY(host->property("opened").toBool());
        const qreal top = host->property("y").toReal();
        const qreal height = host->property("height").toReal();
        QVERIFY(height >= 48);
        // The lower edge, top plus height, must not pass the window's: in a window 700 high, a
        // message 48 high may start at 652 at the lowest.
        QVERIFY(top + height <= run.window()->height());
        auto *text = find(run, "snackbarText");
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), QStringLiteral("Downloaded report.pdf"));
    }
};

// Creates the application and runs the private slots of the class; the included moc file holds the
// meta-object code through which Qt Test finds them.
QTEST_MAIN(KitSceneTest)
#include "test_kit_scene.moc"
