// The receiving screens in a real Qt Quick scene: each loads without a warning, and the parts that only
// the scene can show behave (rows per device, the PIN dialog's Enter, the file list of a real host).
#include "receive_scenes.h"
#include "theme_service.h"
#include "ui/client/browse_model.h"
#include "ui/client/pairing_flow.h"
#include "ui/client/peer_sections.h"
#include "ui_scenes.h"

#include <QLocale>
#include <QQuickItem>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Each test builds a UiSceneRun from a scene named in receiveScenes(), then reads the live objects
// by object name or by C++ type, sends keys and clicks to the window, and compares properties.
// Work that finishes later, such as a listing, a popup opening or a focus change, is awaited with
// the QTRY macros, while plain QCOMPARE covers what must already hold. Many tests end by requiring
// that the scene gave no warnings. The QML modules are linked statically, so their plugins have to
// be imported here by name before a scene can load them.
Q_IMPORT_QML_PLUGIN(SendwickPlugin)
Q_IMPORT_QML_PLUGIN(OrvanePlugin)
Q_IMPORT_QML_PLUGIN(SendwickUpdaterPlugin)

Q_DECLARE_METATYPE(UiScene)

namespace {

// Limits the lookup to the receiving scenes, so every test below names its scene from the same
// list that loadsWithoutWarnings walks.
UiScene sceneNamed(const QString &name) {
    return uiSceneNamed(name, receiveScenes());
}

// Finds the item by object name and clicks its centre. A failed QVERIFY2 here returns from this
// helper alone: the test is marked failed, but its own code goes on after the call.
void click(const UiSceneRun &run, const QString &name) {
    // The cast gives null both for a missing object and for one that is not an item, so the check
    // below covers both cases along with a hidden item.
    auto *item = qobject_cast<QQuickItem *>(findInScene(run, name));
    QVERIFY2(item && item->isVisible(), qPrintable(name));
    clickCentre(run.window(), item);
}

template <typename T> T *findType(QObject *object) {
    // The starting object counts as a match too. The walk is depth first and returns the first
    // hit, so it suits types of which the scene has one.
    if (auto *match = qobject_cast<T *>(object))
        return match;
    // The object tree comes first; it reaches models and other objects that are not items and so
    // have no place in the item tree.
    for (auto *child : object->children())
        if (auto *found = findType<T>(child))
            return found;
    // Items such as a Repeater's delegates hang in the item tree under an item that is not their
    // QObject parent. A child whose parent is this item was already searched through children(),
    // so it is skipped here.
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (auto *child : item->childItems())
            if (child->parent() != item)
                if (auto *found = findType<T>(child))
                    return found;
    // Null means nothing matched, which is why the callers check the result with QVERIFY before
    // using it.
    return nullptr;
}

// The same walk as findType, matched on the object name. Starting it at one row's tile gives that
// tile's own part when every row uses the same names.
QObject *findNamed(QObject *object, const QString &name) {
    if (object->objectName() == name)
        return object;
    for (auto *child : object->children())
        if (auto *found = findNamed(child, name))
            return found;
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (auto *child : item->childItems())
            if (child->parent() != item)
                if (auto *found = findNamed(child, name))
                    return found;
    return nullptr;
}

// Gives the item's rectangle in scene coordinates, the common ground for comparing items with
// different parents and for aiming the mouse in the window.
QRectF sceneRect(QQuickItem *item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

} // namespace

// Qt Test runs each private slot as a test, except initTestCase, init and the slots ending in
// _data, which supply rows to the test of the same name. Each test makes its own UiSceneRun, so no
// scene is carried over into the next test.
class ReceiveSceneTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test and before any scene is made.
    void initTestCase() { prepareUiScenes(); }
    // Runs before every test and every data row. The theme service is one instance for the whole
    // process, so a mode set by one scene would otherwise still be in force for the next.
    void init() { OrvaneThemeService::instance()->resetForTests(); }

    void loadsWithoutWarnings_data() {
        // A UiScene travels through the data table as a QVariant, which is what the metatype
        // declaration above is needed for.
        QTest::addColumn<UiScene>("scene");
        for (const auto &scene : receiveScenes()) {
            // A copy, because the scene in the list is const and only this run of it is to be
            // dark.
            UiScene dark = scene;
            dark.mode = OrvaneThemeMode::dark;
            // The row carries the scene's name, so a failure says which screen it was and a single
            // screen can be run by that name.
            QTest::newRow(qPrintable(scene.name)) << dark;
        }
    }
    // Runs once per scene of the table above.
    void loadsWithoutWarnings() {
        QFETCH(UiScene, scene);
        UiSceneRun run(scene);
        QVERIFY(run.window());
        // Bindings and animations can warn after loading has ended, so the scene gets 400 ms
        // before the warnings are read.
        run.settle(400);
        // The joined warnings are the failure message, so the test log shows what QML said and not
        // just that it said something.
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    void devicesListedInOrder() {
        UiSceneRun run(sceneNamed(QStringLiteral("discover-peers")));
        auto *sections = findType<PeerSections>(run.root());
        QVERIFY(sections);
        QStringList subtitles;
        // Each row becomes one string of name and subtitle. Comparing the whole list then checks
        // the order, the number of rows and the wording at once.
        for (const PeerRow &row : sections->rows())
            subtitles << row.peer.name + ": " + row.subtitle();
        QCOMPARE(subtitles,
                 (QStringList{"Kitchen Laptop: 192.168.1.57 · Tap to pair",
                              "Studio PC: 192.168.1.20 · Paired · Auto-download on", "Old Desktop: Offline",
                              "Travel Tablet: Available over the internet"}));
        // The tile's object name is "peer_" followed by the device's id; this one proves that the
        // rows were drawn and not only held by the model.
        QVERIFY(findInScene(run, "peer_5e1f00d1"));
        // The search placeholder must give way as soon as there are rows; emptyListShowsTheSearch
        // checks the opposite case.
        QVERIFY(!findInScene(run, "emptyPeers")->property("visible").toBool());
    }

    // A device whose automatic pass is fetching files says how far it is.
    void autoPassShowsOnTheRow() {
        UiSceneRun run(sceneNamed(QStringLiteral("discover-auto-pass")));
        auto *tile = findInScene(run, "peer_5e1f00d1");
        QVERIFY(tile);
        // The search starts at this device's tile, so the progress text read below cannot come
        // from another device's row.
        auto *row = findNamed(tile, QStringLiteral("peerRow"));
        QVERIFY(row);
        // The text changes once the pass reports its progress, so the comparison is repeated until
        // it matches or the macro's time runs out.
        QTRY_COMPARE(row->property("subtitle").toString(),
                     QStringLiteral("192.168.1.20 · Paired · Downloading 3 of 122…"));
    }

    void emptyListShowsTheSearch() {
        UiSceneRun run(sceneNamed(QStringLiteral("discover-empty")));
        // Retried, because the placeholder need not be visible at the moment the scene has loaded.
        QTRY_VERIFY(findInScene(run, "emptyPeers")->property("visible").toBool());
    }

    void enterInThePinFieldPairs() {
        UiSceneRun run(sceneNamed(QStringLiteral("pin-dialog")));
        auto *dialog = findInScene(run, "pinDialog");
        QVERIFY(dialog && dialog->property("opened").toBool());
        QCOMPARE(dialog->property("title").toString(), QStringLiteral("Pair with Kitchen Laptop"));
        auto *field = qobject_cast<QQuickItem *>(findInScene(run, "pinField"));
        // The field must hold the focus without a click, since the keys below go to whatever item
        // has it.
        QVERIFY(field && field->hasActiveFocus());
        // Eight characters are typed and the field keeps the first six: "12ab5678" ends as
        // "12ab56", with the 7 and the 8 dropped.
        for (const char c : QByteArray("12ab5678"))
            QTest::keyClick(run.window(), c);
        QCOMPARE(field->property("text").toString(), QStringLiteral("12ab56")); // six characters at most
        // The signal is declared in QML, so there is no C++ member to point to and the spy needs
        // the string form. The spy is made before Return is pressed, or it would miss the
        // emission.
        QSignalSpy submitted(dialog, SIGNAL(submitted(QVariant, QString)));
        QTest::keyClick(run.window(), Qt::Key_Return);
        // Exactly one: a Return handled by both the field and the dialog would submit the PIN
        // twice.
        QCOMPARE(submitted.count(), 1);
        // Argument 1 is the second one, the text typed; argument 0 is the QVariant before it.
        QCOMPARE(submitted.first().at(1).toString(), QStringLiteral("12ab56"));
        // Only a successful pairing closes it.
        QVERIFY(dialog->property("visible").toBool());
    }

    // A refused PIN leaves the dialog open with the reason under the field and the digits selected for
    // retyping; a locked host's time left shows there too, and "Pair" waits for it.
    void wrongPinKeepsTheDialogOpen_data() {
        // Each row gives the scene, the start of the expected error and whether "Pair" can be
        // pressed.
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("canPair");
        QTest::newRow("wrong") << "pin-dialog-wrong"
                               << "Incorrect PIN." << true;
        // The text stops after "0:" because the seconds that follow count down while the test
        // runs.
        QTest::newRow("locked") << "pin-dialog-locked"
                                << "Too many wrong PINs. Try again in 0:" << false;
    }
    void wrongPinKeepsTheDialogOpen() {
        QFETCH(QString, scene);
        QFETCH(QString, error);
        QFETCH(bool, canPair);
        UiSceneRun run(sceneNamed(scene));
        auto *dialog = findInScene(run, "pinDialog");
        auto *text = findInScene(run, "pinError");
        QVERIFY(dialog && text);
        // Compared by its beginning on account of the countdown, and with ten seconds to appear,
        // twice the macro's usual wait.
        QTRY_VERIFY_WITH_TIMEOUT(text->property("text").toString().startsWith(error), 10000);
        QVERIFY(dialog->property("opened").toBool());
        auto *field = qobject_cast<QQuickItem *>(findInScene(run, "pinField"));
        QVERIFY(field && field->hasActiveFocus());
        // Selected text equal to the whole text means that typing replaces everything. The length
        // check on the next line keeps two empty strings from passing as equal.
        QCOMPARE(field->property("selectedText").toString(), field->property("text").toString());
        QCOMPARE(field->property("text").toString().size(), 6);
        // The one point where the rows differ: after a wrong PIN the button stays usable, during a
        // lock it does not.
        QCOMPARE(findInScene(run, "pinPair")->property("enabled").toBool(), canPair);
    }

    // A host that refused the saved token: the row says pairing is needed and a tap asks for the PIN.
    void refusedPairingLeadsToThePinDialog() {
        UiSceneRun run(sceneNamed(QStringLiteral("discover-pairing-needed")));
        auto *sections = findType<PeerSections>(run.root());
        QVERIFY(sections);
        // The device may join the list after the scene has loaded, so the rows are read only once
        // its id is there.
        QTRY_VERIFY(sections->contains(QStringLiteral("5e1f00d1")));
        // A local copy, so that both iterators below belong to the same list and stay valid while
        // it is searched.
        const auto rows = sections->rows();
        const auto studio = std::find_if(rows.cbegin(), rows.cend(),
                                         [](const PeerRow &row) { return row.peer.name == "Studio PC"; });
        QVERIFY(studio != rows.cend());
        // One subtitle has to carry the address, the need to pair and the paused automatic
        // download together.
        QCOMPARE(studio->subtitle(),
                 QStringLiteral("192.168.1.20 · Pairing needed — tap to pair · Auto-download paused"));
        auto *tile = qobject_cast<QQuickItem *>(findInScene(run, "peer_5e1f00d1"));
        QVERIFY(tile);
        // A click on the tile itself, with no menu in between, must lead to the dialog.
        clickCentre(run.window(), tile);
        auto *dialog = findInScene(run, "pinDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        // The title shows that the dialog was opened for the tapped device and not for some other
        // one in the list.
        QCOMPARE(dialog->property("title").toString(), QStringLiteral("Pair with Studio PC"));
    }

    void receiveMenuOpensTheSheets() {
        UiSceneRun run(sceneNamed(QStringLiteral("discover-peers")));
        click(run, "settingsAction");
        // The entry may not exist until the menu opens. The null check comes first, so the retry
        // can run while there is nothing to cast.
        QTRY_VERIFY(findInScene(run, "receiveMenu_downloads") &&
                    qobject_cast<QQuickItem *>(findInScene(run, "receiveMenu_downloads"))->isVisible());
        // Gives the opening menu time to settle, since the click is aimed at the centre the entry
        // has at that moment.
        run.settle(300);
        click(run, "receiveMenu_downloads");
        QTRY_VERIFY(findInScene(run, "downloadSettingsSheet")->property("opened").toBool());
        // Only the fixed beginning is compared; the folder after it depends on the machine running
        // the test.
        QVERIFY(findInScene(run, "currentFolder")
                    ->property("text")
                    .toString()
                    .startsWith("Currently saving to: "));
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    // The transfers list opens from the Receive tab's header and says what it holds.
    void transfersActionOpensTheList() {
        UiSceneRun run(sceneNamed(QStringLiteral("discover-peers")));
        click(run, "transfersAction");
        QTRY_VERIFY(findInScene(run, "transfersSheet")->property("opened").toBool());
        // Nothing was downloaded in this scene, so the summary has to give the empty wording.
        QCOMPARE(findInScene(run, "transfersSummary")->property("text").toString(),
                 QStringLiteral("No downloads"));
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    // "Change", a date, then the time picker cancelled: the start is that day's midnight.
    void sinceFromThePickers() {
        UiSceneRun run(sceneNamed(QStringLiteral("auto-download-sheet")));
        auto *sheet = findInScene(run, "autoDownloadSheet");
        QVERIFY(sheet && sheet->property("opened").toBool());
        click(run, "sinceChange");
        // The date picker is accepted with the date it opened on; the test depends only on the
        // time of day that results.
        QTRY_VERIFY(findInScene(run, "dateOk") &&
                    qobject_cast<QQuickItem *>(findInScene(run, "dateOk"))->isVisible());
        run.settle(300);
        click(run, "dateOk");
        // Accepting the date must lead on to the time picker by itself, as nothing else here opens
        // it.
        QTRY_VERIFY(findInScene(run, "timeOk") &&
                    qobject_cast<QQuickItem *>(findInScene(run, "timeOk"))->isVisible());
        run.settle(300);
        // Esc cancels the time picker alone. The date chosen before it must survive, with 00:00 as
        // its time.
        QTest::keyClick(run.window(), Qt::Key_Escape);
        // Read as a plain QObject, since the test needs nothing of the model but its sinceLabel
        // property.
        auto *model = sheet->property("model").value<QObject *>();
        QTRY_VERIFY(model->property("sinceLabel").toString().endsWith(QLatin1String(" 00:00")));
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    // Moving from 31 January to February keeps a day February has, so "OK" stays usable.
    void datePickerClampsTheDayInAShorterMonth() {
        UiSceneRun run(sceneNamed(QStringLiteral("auto-download-sheet")));
        click(run, "sinceChange");
        auto *picker = findInScene(run, "sinceDatePicker");
        QTRY_VERIFY(picker && picker->property("opened").toBool());
        // Months count from 1 here, so 1 is January. The day is set last, when the month already
        // is one that has a 31st.
        picker->setProperty("year", 2024);
        picker->setProperty("month", 1);
        picker->setProperty("day", 31);
        run.settle(100);
        click(run, "nextMonth");
        // 2024 is a leap year, so 31 January moves to 29 February; in 2023 the last day would be
        // the 28th.
        QCOMPARE(picker->property("month").toInt(), 2);
        QCOMPARE(picker->property("day").toInt(), 29);
        QVERIFY(findInScene(run, "dateOk")->property("enabled").toBool());
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    // The calendar speaks the program's language, English, on a machine set to another one.
    void datePickerIsInEnglishWhateverTheMachineLocale() {
        // Copies the default locale before it is changed, so that the guard below has something to
        // put back.
        const QLocale machine;
        // Set before the scene is built, so that anything reading the default locale while loading
        // sees German.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // The guard runs on every way out, including the early return of a failed QVERIFY, so
        // later tests do not run under the German locale.
        const auto restore = qScopeGuard([&] { QLocale::setDefault(machine); });
        UiSceneRun run(sceneNamed(QStringLiteral("auto-download-sheet")));
        click(run, "sinceChange");
        auto *picker = findInScene(run, "sinceDatePicker");
        QTRY_VERIFY(picker && picker->property("opened").toBool());
        picker->setProperty("year", 2027);
        picker->setProperty("month", 1);
        picker->setProperty("day", 1);
        run.settle(100);
        // With the machine's locale this title would read "Januar 2027".
        QCOMPARE(findInScene(run, "monthTitle")->property("text").toString(), QStringLiteral("January 2027"));
        QStringList days;
        // weekday_0 is the leftmost column. Sunday has to stand there, where a German calendar
        // would begin with Monday.
        for (int i = 0; i < 7; ++i)
            days << findInScene(run, QStringLiteral("weekday_%1").arg(i))->property("text").toString();
        QCOMPARE(days, (QStringList{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}));
    }

    // Ctrl+F puts the keyboard in the search field; typing there filters once typing pauses; Down goes on
    // to the files and the arrows move between them.
    void keyboardSearchAndArrows() {
        UiSceneRun run(sceneNamed(QStringLiteral("browse")));
        auto *model = findType<BrowseModel>(run.root());
        QVERIFY(model);
        // The list comes from a host over a connection, so every browse test waits for this state
        // before reading rows.
        QTRY_COMPARE(model->body(), BrowseBody::List);
        auto *field = qobject_cast<QQuickItem *>(findInScene(run, "searchField"));
        QVERIFY(field);
        // Makes sure that it is Ctrl+F that moves the focus, and that the field did not have it
        // from the start.
        QVERIFY(!field->hasActiveFocus());
        QTest::keyClick(run.window(), Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(field->hasActiveFocus());
        for (const char c : {'p', 'n', 'g'})
            QTest::keyClick(run.window(), c);
        // The typed text is in the model at once, while query() follows after the pause. Hence a
        // plain compare here and a retried one on the next line.
        QCOMPARE(model->searchText(), QStringLiteral("png"));
        QTRY_COMPARE(model->query(), QStringLiteral("png"));
        QVERIFY(model->rowCount() >= 1);
        QTest::keyClick(run.window(), Qt::Key_Down);
        // Each row is named "file_" plus its file's id, so the focused item's name tells which row
        // the keyboard is on.
        QTRY_COMPARE(run.window()->activeFocusItem()->objectName(),
                     QStringLiteral("file_") + model->fileIdAt(0));
        // The filter is sure to leave one row, not two, so the moves between rows are tried only
        // when there is a second one.
        if (model->rowCount() > 1) {
            QTest::keyClick(run.window(), Qt::Key_Down);
            QTRY_COMPARE(run.window()->activeFocusItem()->objectName(),
                         QStringLiteral("file_") + model->fileIdAt(1));
            QTest::keyClick(run.window(), Qt::Key_Up);
            QTRY_COMPARE(run.window()->activeFocusItem()->objectName(),
                         QStringLiteral("file_") + model->fileIdAt(0));
        }
        // The ring shows on the row the keyboard is on.
        auto *ring = run.window()->activeFocusItem()->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        // The ring is looked up below the focused item, so a ring showing on some other row would
        // not satisfy this.
        QVERIFY(ring && ring->isVisible());
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    // Delete on a downloaded file's row asks, as "Delete from host" does; Esc answers no.
    void deleteKeyAsksToDeleteOnTheHost() {
        UiSceneRun run(sceneNamed(QStringLiteral("saved-message")));
        auto *model = findType<BrowseModel>(run.root());
        QVERIFY(model);
        QTRY_COMPARE(model->body(), BrowseBody::List);
        // Row 1 is the second file, the one that statusTipReadsTheState expects to be "Downloaded"
        // in this scene.
        const QString id = model->fileIdAt(1);
        // The row's control turns into the menu only when the model knows the file is here, so
        // Delete is not pressed before that.
        QTRY_COMPARE(model->index(1).data(BrowseModel::ControlRole).toInt(), int(FileControl::Menu));
        auto *row = qobject_cast<QQuickItem *>(findInScene(run, QStringLiteral("file_") + id));
        QVERIFY(row);
        // Focus is given with the Tab reason, so the row is treated as reached by keyboard and not
        // by a click.
        row->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(run.window(), Qt::Key_Delete);
        auto *dialog = findInScene(run, "deleteDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(dialog->property("title").toString(), QStringLiteral("Delete from host?"));
        QTest::keyClick(run.window(), Qt::Key_Escape);
        // Waits for visible and not for opened: a closing popup can stay visible while its exit
        // transition runs.
        QTRY_VERIFY(!dialog->property("visible").toBool());
        // All eight files are still listed, so Esc deleted nothing.
        QCOMPARE(model->rowCount(), 8);
    }

    // Backspace in the search field edits the search and leaves the page where it is.
    void backspaceWhileTypingStaysOnThePage() {
        UiSceneRun run(sceneNamed(QStringLiteral("browse")));
        auto *model = findType<BrowseModel>(run.root());
        QVERIFY(model);
        QTRY_COMPARE(model->body(), BrowseBody::List);
        auto *field = qobject_cast<QQuickItem *>(findInScene(run, "searchField"));
        QVERIFY(field);
        QTest::keyClick(run.window(), Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(field->hasActiveFocus());
        for (const char c : {'p', 'n'})
            QTest::keyClick(run.window(), c);
        // "pn" must become "p": the key went to the field and not to a shortcut of the page.
        QTest::keyClick(run.window(), Qt::Key_Backspace);
        QCOMPARE(model->searchText(), QStringLiteral("p"));
        // Leaving the page would take a moment to show, so the check below waits for it before
        // concluding that the page stayed.
        run.settle(300);
        auto *page = qobject_cast<QQuickItem *>(findInScene(run, "browseScreen"));
        QVERIFY(page && page->isVisible());
    }

    // The keyboard reaches the red "Delete" of the question; its ring shows, and Enter deletes.
    void deleteButtonShowsTheRingEnterPresses() {
        UiSceneRun run(sceneNamed(QStringLiteral("saved-message")));
        auto *model = findType<BrowseModel>(run.root());
        QVERIFY(model);
        QTRY_COMPARE(model->body(), BrowseBody::List);
        const QString id = model->fileIdAt(1);
        QTRY_COMPARE(model->index(1).data(BrowseModel::ControlRole).toInt(), int(FileControl::Menu));
        auto *row = qobject_cast<QQuickItem *>(findInScene(run, QStringLiteral("file_") + id));
        QVERIFY(row);
        row->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(run.window(), Qt::Key_Delete);
        auto *dialog = findInScene(run, "deleteDialog");
        // The Tab presses below must start inside the open dialog; sent earlier, they would move
        // the focus on the page behind it.
        QTRY_VERIFY(dialog->property("opened").toBool());
        auto *button = qobject_cast<QQuickItem *>(findInScene(run, "confirmDelete"));
        QVERIFY(button);
        // At most four presses, stopping as soon as the button has the focus. The comparison after
        // the loop fails if they did not reach it.
        for (int i = 0; i < 4 && run.window()->activeFocusItem() != button; ++i)
            QTest::keyClick(run.window(), Qt::Key_Tab);
        QCOMPARE(run.window()->activeFocusItem(), button);
        // In the background drawn now, not one the button replaced.
        auto *drawn = button->property("background").value<QQuickItem *>();
        QVERIFY(drawn);
        // Searched from the background in use, because a replaced background could still hold a
        // ring with the same name.
        auto *ring = drawn->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        QVERIFY(ring);
        QVERIFY(ring->isVisible());
        QTest::keyClick(run.window(), Qt::Key_Return);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        // The list goes from eight files to seven, whereas Esc in deleteKeyAsksToDeleteOnTheHost
        // leaves it at eight.
        QTRY_COMPARE(model->rowCount(), 7);
    }

    // A row's status tip ("Downloaded", "Download", ...) opens beside its control, never over the control
    // of the row above or below, which is the one likely clicked next.
    void statusTipLeavesTheNeighbouringControlsFree() {
        UiSceneRun run(sceneNamed(QStringLiteral("browse")));
        auto *model = findType<BrowseModel>(run.root());
        QVERIFY(model);
        QTRY_COMPARE(model->body(), BrowseBody::List);
        // Row 1 is the one tested, and it needs a neighbour on each side: rows 0 and 2.
        QVERIFY(model->rowCount() >= 3);
        // Looks the control up anew on each call and gives null while the row's tile does not
        // exist, so the retry below can wait for all three.
        const auto control = [&](int row) -> QQuickItem * {
            QObject *tile = findInScene(run, QStringLiteral("file_") + model->fileIdAt(row));
            return tile ? qobject_cast<QQuickItem *>(findNamed(tile, QStringLiteral("statusControl")))
                        : nullptr;
        };
        QTRY_VERIFY(control(0) && control(1) && control(2));
        QObject *tile = findInScene(run, QStringLiteral("file_") + model->fileIdAt(1));
        QObject *tip = findNamed(tile, QStringLiteral("statusTip"));
        QVERIFY(tip);
        QVERIFY(!tip->property("text").toString().isEmpty());
        QQuickItem *button = control(1);
        // Only moves the pointer; resting on the control is what has to open the tip.
        QTest::mouseMove(run.window(), sceneRect(button).center().toPoint());
        QTRY_VERIFY(tip->property("opened").toBool());
        // The tip's x and y are taken relative to the control, so the control maps them into the
        // scene, where the other rectangles are measured.
        const QRectF tipRect(
            button->mapToScene(QPointF(tip->property("x").toReal(), tip->property("y").toReal())),
            QSizeF(tip->property("width").toReal(), tip->property("height").toReal()));
        // An empty rectangle intersects nothing, so without this check a tip of no width would
        // pass the tests below.
        QVERIFY(tipRect.width() > 0);
        for (int neighbour : {0, 2})
            QVERIFY2(!tipRect.intersects(sceneRect(control(neighbour))),
                     qPrintable(QString::number(neighbour)));
        // The tip must not cover its own control either, or it would come between the pointer and
        // the button.
        QVERIFY(!tipRect.intersects(sceneRect(button)));
    }

    // The tip beside a row's control names its state in words.
    void statusTipReadsTheState_data() {
        // Each row gives a scene, the index of a file in its list and the words expected for that
        // file.
        QTest::addColumn<QString>("scene");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("tip");
        QTest::newRow("not fetched") << "browse" << 0 << "Download";
        QTest::newRow("downloaded") << "saved-message" << 1 << "Downloaded";
    }
    void statusTipReadsTheState() {
        QFETCH(QString, scene);
        QFETCH(int, row);
        QFETCH(QString, tip);
        UiSceneRun run(sceneNamed(scene));
        auto *model = findType<BrowseModel>(run.root());
        QVERIFY(model);
        QTRY_COMPARE(model->body(), BrowseBody::List);
        // The model's text is awaited first. If it is right and the later check fails, the fault
        // lies between the model and the tip drawn.
        QTRY_COMPARE(model->index(row).data(BrowseModel::ToolTipRole).toString(), tip);
        QObject *tile = findInScene(run, QStringLiteral("file_") + model->fileIdAt(row));
        QVERIFY(tile);
        QObject *shown = findNamed(tile, QStringLiteral("statusTip"));
        QVERIFY(shown);
        QTRY_COMPARE(shown->property("text").toString(), tip);
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    void fileListOfARealHost() {
        UiSceneRun run(sceneNamed(QStringLiteral("browse-selecting")));
        auto *model = findType<BrowseModel>(run.root());
        QVERIFY(model);
        QTRY_COMPARE(model->body(), BrowseBody::List);
        QCOMPARE(model->rowCount(), 8);
        // The selection is made after the listing arrives, so it is awaited separately from the
        // list.
        QTRY_VERIFY(model->selecting());
        QCOMPARE(model->selectionTitle(), QStringLiteral("3 selected"));
        // While files are being selected the bar takes the header's place; the two checks together
        // rule out both showing at once.
        QVERIFY(findInScene(run, "selectionBar")->property("visible").toBool());
        QVERIFY(!findInScene(run, "browseHeader")->property("visible").toBool());
    }
};

QTEST_MAIN(ReceiveSceneTest)
#include "test_receive_scene.moc"
