// The keyboard's way through each screen and sheet: Tab visits every control once, in reading order,
// with the focus ring showing, never lands on something hidden or disabled, and comes back around; a
// click after Tab takes the ring away.
#include "receive_scenes.h"
#include "theme_service.h"
#include "ui_scenes.h"

#include <QQuickItem>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// With a statically linked QML module nothing else refers to its plugin class, so the linker may
// drop it and the import would fail at run time. These macros hold a reference to each plugin.
// They belong at global scope, outside the anonymous namespace below.
Q_IMPORT_QML_PLUGIN(SendwickPlugin)
Q_IMPORT_QML_PLUGIN(OrvanePlugin)
Q_IMPORT_QML_PLUGIN(SendwickUpdaterPlugin)

namespace {

// What a person would call the control: its object name (with the file or device it belongs to in a
// list), else the words on it.
QString controlName(QQuickItem *item) {
    // tabRound passes on whatever the window reports as focused, which can be null; a readable
    // word here lets its message still show where the path broke off.
    if (!item)
        return QStringLiteral("(nothing)");
    // Tested before the object name, so a popup that holds the keyboard itself reads the same
    // whatever it is called; the help-sheet row below expects exactly this word.
    if (item->inherits("QQuickPopupItem"))
        return QStringLiteral("(sheet)");
    const QString name = item->objectName();
    // Rows of a list share one kind of name, so the title tells them apart. section() keeps what
    // stands before the first underscore: a name such as "file_12" titled "a.txt" gives
    // "file:a.txt", while "peerRow" has no underscore, stays whole and gives "peerRow:Kitchen
    // Laptop".
    if (name.startsWith(QLatin1String("file_")) || name == QLatin1String("peerRow"))
        return name.section(QLatin1Char('_'), 0, 0) + QLatin1Char(':') + item->property("title").toString();
    if (!name.isEmpty())
        return name;
    // The order decides which words win when a control has several of these. A property the item
    // lacks reads as an invalid QVariant, whose string is empty, so the loop just moves on to the
    // next one.
    for (const char *property : {"text", "toolTip", "title", "placeholderText"}) {
        const QString words = item->property(property).toString();
        if (!words.isEmpty())
            return words;
    }
    // Last resort for a control with neither name nor words: the class name at least shows in the
    // failure message what Tab landed on.
    return QString::fromLatin1(item->metaObject()->className());
}

// isVisible() and isEnabled() already take the ancestors into account, but opacity() is the item's
// own value. The walk up is what catches a control inside a parent that has been faded to nothing.
bool shownAndEnabled(QQuickItem *item) {
    for (QQuickItem *up = item; up; up = up->parentItem())
        if (!up->isVisible() || up->opacity() <= 0)
            return false;
    return item->isEnabled();
}

// The item lies in sight: inside the window and inside every list or scrolled area around it (the
// keyboard's control is scrolled to).
bool inSight(QQuickItem *item) {
    // The centre stands for the whole control, so one that is cut off at an edge still counts as
    // in sight while its middle shows.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    if (!QRectF(QPointF(0, 0), item->window()->size()).contains(centre))
        return false;
    // List views are flickables too. The bounding rectangle of a flickable is its viewport, not
    // its content, so a row scrolled out of a list fails here even when its centre still falls
    // inside the window.
    for (QQuickItem *up = item->parentItem(); up; up = up->parentItem())
        if (up->inherits("QQuickFlickable") && !up->mapRectToScene(up->boundingRect()).contains(centre))
            return false;
    return true;
}

// The kit's ring drawn for `item`, wherever it sits (a list keeps its ring beside its rows).
QQuickItem *ringOf(QQuickItem *item) {
    // findChildren follows QObject ownership, not the visual tree. This first search finds rings
    // kept outside their control, and the "control" property ties a ring to its item, since all
    // rings share one object name.
    const auto rings = item->window()->contentItem()->findChildren<QQuickItem *>(QStringLiteral("focusRing"));
    for (auto *ring : rings)
        if (ring->property("control").value<QQuickItem *>() == item)
            return ring;
    // An item made by a delegate need not be owned by anything under the content item, so its own
    // descendants are searched as well.
    for (auto *ring : item->findChildren<QQuickItem *>(QStringLiteral("focusRing")))
        if (ring->property("control").value<QQuickItem *>() == item)
            return ring;
    // No ring is not yet a fault: tabRound then asks marksFocusItself.
    return nullptr;
}

// A control with a focus style of its own: the text cursor of a field, the style's mark of a check box,
// the lit entry of a menu; a sheet without controls keeps the keyboard on itself.
bool marksFocusItself(QQuickItem *item) {
    // A menu marks the entry the keyboard is on by lighting it.
    if (item->inherits("QQuickMenuItem"))
        return item->property("highlighted").toBool();
    // For these types the class alone decides, as their mark is drawn by the style; the menu entry
    // above is the one case where a state is read.
    return item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit") ||
           item->inherits("QQuickCheckBox") || item->inherits("QQuickPopupItem");
}

// The control the keyboard is on before any Tab, when it is one Tab can reach.
QQuickItem *startingControl(const UiSceneRun &run) {
    // With nothing focused, the window may report its content item or a popup's own item. Neither
    // is a stop that Tab would come back to, so counting one as the start would keep tabRound from
    // recognising the end of the round.
    QQuickItem *item = run.window()->activeFocusItem();
    if (!item || item == run.window()->contentItem() || item->inherits("QQuickPopupItem") ||
        !item->activeFocusOnTab())
        return nullptr;
    return item;
}

// Presses Tab until the keyboard is back where it started and returns the names on the way, starting
// with the control that had the keyboard. Each stop must be shown, enabled and marked (the kit's ring,
// or a field's cursor).
QStringList tabRound(const UiSceneRun &run, QString *fault) {
    // Returns the names in the order visited and reports trouble through `fault`, which is left
    // untouched when the round is good. The caller must therefore pass an empty string and look at
    // it before trusting the path.
    QStringList names;
    QQuickItem *first = startingControl(run);
    if (first)
        names << controlName(first);
    // The limit ends the walk when focus is caught in a loop that leaves out the first stop; it
    // has to stay above the number of controls on the fullest screen.
    for (int press = 0; press < 80; ++press) {
        QTest::keyClick(run.window(), Qt::Key_Tab);
        QQuickItem *focused = run.window()->activeFocusItem();
        // This comparison must come before `first` is filled in below, or the first stop would
        // match itself and end the round at once. On the help sheet, press one records "(sheet)"
        // and press two finds the same item again, giving a path of one name.
        if (focused && focused == first)
            return names;
        // Without a starting control, the first stop Tab reaches becomes the one that closes the
        // round.
        if (!first)
            first = focused;
        const QString name = controlName(focused);
        names << name;
        // Focus has left the controls, so further presses would say nothing useful; the path so
        // far, including this last name, goes into the message.
        if (!focused || focused == run.window()->contentItem()) {
            *fault = QStringLiteral("Tab reached no control after %1").arg(names.join(QLatin1String(", ")));
            return names;
        }
        // The faults from here on do not stop the walk. A later one replaces an earlier one, so
        // the message names the last bad stop.
        if (!shownAndEnabled(focused))
            *fault = QStringLiteral("Tab stopped on %1, which is hidden or disabled").arg(name);
        else if (!focused->inherits("QQuickPopupItem") && !inSight(focused))
            *fault = QStringLiteral("Tab stopped on %1, out of sight").arg(name);
        // A ring that exists must be visible, whatever the control's type; only a control without
        // a ring may count on its own mark.
        auto *ring = ringOf(focused);
        if (ring ? !ring->isVisible() : !marksFocusItself(focused))
            *fault = QStringLiteral("no ring on %1").arg(name);
    }
    *fault = QStringLiteral("Tab never came back around: %1").arg(names.join(QLatin1String(", ")));
    // Reached when the presses run out before the first stop turns up again; the message set just
    // above replaces any earlier fault.
    return names;
}

} // namespace

// One table-driven test walks the scenes and a second checks the ring against the mouse. A fresh
// UiSceneRun per row means no focus or open menu carries over from one scene to the next.
class FocusOrderTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before any scene is built.
    void initTestCase() { prepareUiScenes(); }
    // Qt Test calls this before each row. The theme service is a shared instance, so without the
    // reset a look chosen in one row would still be there in the next.
    void init() { OrvaneThemeService::instance()->resetForTests(); }

    // Expected names are what controlName() returns, compared position by position. A list begins
    // with the control that has the keyboard when the scene opens, or else with the first one Tab
    // reaches, so it need not begin at the top of the screen.
    void tabVisitsEveryControlInOrder_data() {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("opener"); // "row/name" or "name" of a button to click first, or ""
        QTest::addColumn<QStringList>("expected");
        // Object names and visible words mix here: "galleryFilled" has an object name, while
        // "Tonal" and "Text" are known by their label.
        QTest::newRow("kit-gallery") << "kit-gallery"
                                     << ""
                                     << QStringList{"galleryFilled",
                                                    "Tonal",
                                                    "Text",
                                                    "Refresh",
                                                    "Sharing",
                                                    "Start sharing when the app opens",
                                                    "A row with a choice",
                                                    "destination_Share",
                                                    "destination_Receive"};
        QTest::newRow("kit-headers") << "kit-headers"
                                     << ""
                                     << QStringList{"Rescan folders and network", "Settings", "Help",
                                                    "backButton"};
        QTest::newRow("kit-dialog") << "kit-dialog"
                                    << "" << QStringList{"Cancel", "Save"};
        QTest::newRow("appearance-sheet")
            << "appearance-sheet"
            << "" << QStringList{"mode_light", "mode_dark", "mode_classic", "mode_highContrast"};
        QTest::newRow("help-sheet") << "help-sheet"
                                    << "" << QStringList{"(sheet)"};
        QTest::newRow("home-light") << "home-light"
                                    << "" << QStringList{"rescanButton",      "settingsButton",
                                                         "helpButton",        "hostingSwitch",
                                                         "autoStartSwitch",   "launchOnBootSwitch",
                                                         "newPinButton",      "addFolderButton",
                                                         "folderRow_Photos",  "folderRow_Documents",
                                                         "destination_Share", "destination_Receive"};
        QTest::newRow("dashboard-empty")
            << "dashboard-empty"
            << "" << QStringList{"rescanButton",    "settingsButton",     "helpButton",     "hostingSwitch",
                                 "autoStartSwitch", "launchOnBootSwitch", "addFolderButton"};
        QTest::newRow("dashboard-sharing")
            << "dashboard-sharing"
            << "" << QStringList{"rescanButton",  "settingsButton",    "helpButton",
                                 "hostingSwitch", "autoStartSwitch",   "launchOnBootSwitch",
                                 "newPinButton",  "addFolderButton",   "folderRow_Photos",
                                 "excludeButton", "stopSharingButton", "folderRow_Documents"};
        QTest::newRow("dashboard-menu")
            << "dashboard-menu"
            << "" << QStringList{"menu_History",    "menu_MaxAge",     "menu_Internet",
                                 "menu_Appearance", "menu_DeviceName", "menu_CheckUpdates"};
        QTest::newRow("dashboard-new-pin") << "dashboard-new-pin"
                                           << "" << QStringList{"newPinCancel", "newPinConfirm"};
        QTest::newRow("dashboard-age-limit")
            << "dashboard-age-limit"
            << "" << QStringList{"age_0", "age_7", "age_30", "age_90", "age_365"};
        QTest::newRow("dashboard-device-name")
            << "dashboard-device-name"
            << "" << QStringList{"deviceNameField", "Cancel", "saveNameButton"};
        QTest::newRow("dashboard-internet")
            << "dashboard-internet"
            << "" << QStringList{"internetSwitchRow", "relayAddressField", "relaySecretField", "relayApply"};
        QTest::newRow("folder-picker")
            << "folder-picker"
            << ""
            << QStringList{"folderEntries", "folderCancelButton", "shareFolderButton", "folderUpButton",
                           "folderPathField"};
        QTest::newRow("exclusions") << "exclusions"
                                    << "" << QStringList{"backButton",          "exclusionsHelp",
                                                         "saveExclusions",      "exclude_Private",
                                                         "exclude_Screenshots", "exclude_Trips",
                                                         "exclude_Trips/2023",  "exclude_Trips/2024"};
        QTest::newRow("share-history") << "share-history"
                                       << "" << QStringList{"backButton", "clearHistoryButton"};
        QTest::newRow("update-available")
            << "update-available"
            << ""
            << QStringList{"updateAction",      "rescanButton",       "settingsButton",     "helpButton",
                           "hostingSwitch",     "autoStartSwitch",    "launchOnBootSwitch", "addFolderButton",
                           "destination_Share", "destination_Receive"};
        QTest::newRow("update-required") << "update-required"
                                         << "" << QStringList{"requiredUpdateButton"};
        QTest::newRow("update-required-failed")
            << "update-required-failed"
            << "" << QStringList{"requiredQuitButton", "requiredUpdateButton"};
        QTest::newRow("help-test-builds-unlocked") << "help-test-builds-unlocked"
                                                   << "" << QStringList{"testBuildsRow"};
        QTest::newRow("discover-empty")
            << "discover-empty"
            << "" << QStringList{"rescanAction", "transfersAction",   "settingsAction",
                                 "helpAction",   "destination_Share", "destination_Receive"};
        // Three devices but two menu buttons: Tab goes from "Kitchen Laptop" straight to "Studio
        // PC", so a menu button reachable on the first row would fail this list.
        QTest::newRow("discover-peers")
            << "discover-peers"
            << "" << QStringList{"rescanAction",      "transfersAction",        "settingsAction",
                                 "helpAction",        "peerRow:Kitchen Laptop", "peerRow:Studio PC",
                                 "peerMenuButton",    "peerRow:Travel Tablet",  "peerMenuButton",
                                 "destination_Share", "destination_Receive"};
        QTest::newRow("receive-menu") << "discover-peers"
                                      << "settingsAction"
                                      << QStringList{"receiveMenu_internet", "receiveMenu_appearance",
                                                     "receiveMenu_downloads", "receiveMenu_checkUpdates"};
        // The device's row comes before the slash because several rows hold a button named
        // "peerMenuButton"; the search for it then stays inside that one row.
        QTest::newRow("device-menu") << "discover-peers"
                                     << "peer_5e1f00d1/peerMenuButton"
                                     << QStringList{"autoMenuEntry", "forgetMenuEntry"};
        QTest::newRow("pin-dialog") << "pin-dialog"
                                    << "" << QStringList{"pinField", "pinCancel", "pinPair"};
        QTest::newRow("pin-dialog-wrong") << "pin-dialog-wrong"
                                          << "" << QStringList{"pinField", "pinCancel", "pinPair"};
        // Compared with the two rows above, "pinPair" is missing: while the dialog is locked, Tab
        // must pass over it.
        QTest::newRow("pin-dialog-locked") << "pin-dialog-locked"
                                           << "" << QStringList{"pinField", "pinCancel"};
        // Eight files, each followed by its own status control. In the selecting scene below the
        // same eight files come without one.
        QTest::newRow("browse") << "browse"
                                << "" << QStringList{"backButton",    "sortAction",    "selectAction",
                                                     "helpAction",    "refreshAction", "searchField",
                                                     "file:*",        "statusControl", "file:*",
                                                     "statusControl", "file:*",        "statusControl",
                                                     "file:*",        "statusControl", "file:*",
                                                     "statusControl", "file:*",        "statusControl",
                                                     "file:*",        "statusControl", "file:*",
                                                     "statusControl"};
        QTest::newRow("browse-selecting")
            << "browse-selecting"
            << ""
            << QStringList{"selectAll", "cancelSelection", "file:*", "file:*", "file:*",          "file:*",
                           "file:*",    "file:*",          "file:*", "file:*", "downloadSelected"};
        QTest::newRow("browse-sort-menu") << "browse-sort-menu"
                                          << "" << QStringList{"sort_0", "sort_1", "sort_2"};
        QTest::newRow("image-preview") << "image-preview"
                                       << "" << QStringList{"backButton", "previewDownload"};
        QTest::newRow("auto-download-sheet")
            << "auto-download-sheet"
            << "" << QStringList{"autoSwitchRow", "sinceNow", "sinceChange", "autoSave"};
        // Opens the date picker from within the sheet, so the path must stay inside the picker and
        // name none of the sheet's own controls.
        QTest::newRow("date-picker") << "auto-download-sheet"
                                     << "sinceChange"
                                     << QStringList{"Cancel", "dateOk", "previousMonth", "monthGrid"};
        QTest::newRow("download-settings-sheet") << "download-settings-sheet"
                                                 << "" << QStringList{"chooseFolder", "resetFolder"};
        QTest::newRow("relay-settings-sheet")
            << "relay-settings-sheet"
            << "" << QStringList{"internetSwitchRow", "relayAddressField", "relaySecretField", "relayApply"};
    }
    void tabVisitsEveryControlInOrder() {
        QFETCH(QString, scene);
        QFETCH(QString, opener);
        QFETCH(QStringList, expected);
        UiSceneRun run(uiSceneNamed(scene));
        QVERIFY(run.window());
        run.settle(300);
        if (!opener.isEmpty()) {
            // section() splits at the slash: "peer_5e1f00d1/peerMenuButton" gives the row and the
            // button inside it, while "settingsAction" leaves `inner` empty and is itself the
            // button.
            QObject *holder = findInScene(run, opener.section('/', 0, 0));
            const QString inner = opener.section('/', 1);
            // A missing holder falls through as null, so the check below fails cleanly instead of
            // calling findChild on nothing.
            auto *button = qobject_cast<QQuickItem *>(
                inner.isEmpty() || !holder ? holder : holder->findChild<QObject *>(inner));
            QVERIFY(button);
            QTRY_VERIFY(button->isVisible());
            clickCentre(run.window(), button);
            // Gives the opened menu or dialog time to take the keyboard; a Tab pressed earlier
            // could still move focus on the page beneath.
            run.settle(400);
        }
        QString fault;
        const QStringList path = tabRound(run, &fault);
        // Checked before the order, because a fault names the stop that went wrong, while a
        // differing path shows only the result.
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        // "file:*" stands for any file of the list (their order is the list's own, tested elsewhere).
        bool same = path.size() == expected.size();
        // Equal sizes are settled first, which keeps both indexes in range, and `same` in the
        // condition stops at the first mismatch. For "file:*", chopped(1) leaves "file:", so
        // "file:a.txt" matches and "statusControl" does not.
        for (int i = 0; same && i < path.size(); ++i)
            same = expected[i] == path[i] ||
                   (expected[i].endsWith(QLatin1Char('*')) && path[i].startsWith(expected[i].chopped(1)));
        QVERIFY2(same, qPrintable(QStringLiteral("Tab went %1").arg(path.join(QLatin1String(" → ")))));
    }

    // A click after Tab takes the ring away, also when what was clicked takes no focus itself (a
    // label, a picture, empty space); the next Tab brings it back.
    void clickAfterTabHidesTheRing() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("kit-gallery")));
        auto *button = qobject_cast<QQuickItem *>(findInScene(run, QStringLiteral("galleryFilled")));
        auto *label = qobject_cast<QQuickItem *>(findInScene(run, QStringLiteral("galleryTitle")));
        QVERIFY(button && label);
        // The ring object exists while hidden, so it can be looked up once and its visibility
        // followed through the whole test.
        auto *ring = ringOf(button);
        QVERIFY(ring);
        QTest::keyClick(run.window(), Qt::Key_Tab);
        QCOMPARE(run.window()->activeFocusItem(), button);
        QVERIFY(ring->isVisible());
        // The title takes no focus, so the ring has to go because of the click itself, not because
        // focus moved elsewhere.
        clickCentre(run.window(), label);
        QVERIFY2(!ring->isVisible(), "the ring stayed after a click");
        // One step on and one step back ends on the same button, this time reached by the
        // keyboard, so the ring must show again.
        QTest::keyClick(run.window(), Qt::Key_Tab);
        QTest::keyClick(run.window(), Qt::Key_Backtab);
        QCOMPARE(run.window()->activeFocusItem(), button);
        QVERIFY(ring->isVisible());
    }
};

// Supplies main() with a GUI application. The moc file is included below because the Q_OBJECT
// class is declared in a .cpp file, where its generated code needs to see the class.
QTEST_MAIN(FocusOrderTest)
#include "test_focus_order.moc"
