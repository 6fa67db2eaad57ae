#include "theme_service.h"
#include "ui_scenes.h"
#include "update_service.h"

#include <QQuickItem>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(SendwickPlugin)
Q_IMPORT_QML_PLUGIN(OrvanePlugin)
Q_IMPORT_QML_PLUGIN(SendwickUpdaterPlugin)

Q_DECLARE_METATYPE(UiScene)

namespace {

template <typename T = QObject> T *find(const UiSceneRun &run, const char *name) {
    auto *found = qobject_cast<T *>(findInScene(run, QString::fromLatin1(name)));
    if (!found)
        qWarning("nothing named %s in the scene", name);
    return found;
}

} // namespace

class KitSceneTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.1+18"));
        prepareUiScenes();
    }
    void init() { OrvaneThemeService::instance()->resetForTests(); }

    // Every screen and sheet loads in each look, and restyles to the others, without a single warning.
    void scenesLoadWithoutWarnings_data() {
        QTest::addColumn<UiScene>("scene");
        for (const auto &scene : uiScenes()) {
            if (scene.mode) {
                QTest::newRow(qPrintable(scene.name)) << scene;
                continue;
            }
            for (auto mode : OrvaneThemeModeX::all()) {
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
        for (auto mode : OrvaneThemeModeX::all())
            if (mode != *scene.mode)
                OrvaneThemeService::instance()->choose(OrvaneThemeModeX::name(mode));
        run.settle(300);
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    void helpSheetStaysWithinEightyPercentAndScrollsToTheFooter() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("help-sheet-short")));
        auto *sheet = find(run, "helpSheet");
        QVERIFY(sheet);
        QVERIFY(sheet->property("opened").toBool());
        const qreal windowHeight = run.window()->height();
        QVERIFY(sheet->property("height").toReal() <= windowHeight * 0.8 + 0.5);
        auto *flick = sheet->property("flickable").value<QQuickItem *>();
        QVERIFY(flick);
        const qreal contentHeight = flick->property("contentHeight").toReal();
        QVERIFY(contentHeight > flick->height());

        auto *footer = find<QQuickItem>(run, "aboutFooter");
        QVERIFY(footer);
        QVERIFY(footer->property("item").value<QQuickItem *>());
        flick->setProperty("contentY", contentHeight - flick->height());
        run.settle(100);
        const QPointF bottom = footer->mapToItem(flick, QPointF(0, footer->height()));
        QVERIFY(bottom.y() <= flick->height() + 0.5);
        QVERIFY2(run.warnings().isEmpty(), qPrintable(run.warnings().join(QLatin1Char('\n'))));
    }

    void helpSheetFooterShowsTheProgramVersion() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("help-sheet")));
        auto *line = find(run, "versionLine");
        QVERIFY(line);
        QTRY_COMPARE(line->property("text").toString(), QStringLiteral("Version 1.0.1  •  Build 18"));
        auto *toggleLine = find(run, "versionLabel");
        QVERIFY(toggleLine);
        QTRY_COMPARE(toggleLine->property("text").toString(), QStringLiteral("Version 1.0.1 (Build 18)"));
    }

    void appearanceChoiceAppliesAtOnceAndTheSheetStaysOpen() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("appearance-sheet")));
        auto *row = find<QQuickItem>(run, "mode_classic");
        QVERIFY(row);
        clickCentre(run.window(), row);
        QCOMPARE(OrvaneThemeService::instance()->mode(), OrvaneThemeMode::classic);
        run.settle(300);
        auto *title = find(run, "appearanceTitle");
        QVERIFY(title && title->property("visible").toBool());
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
        QVERIFY(pushed->findChild<QQuickItem *>(QStringLiteral("backButton"))->isVisible());
        QCOMPARE(plain->height(), 77.0);
        QCOMPARE(pushed->height(), 133.0);
        // The real logo where it loads, the shared-folder icon where it does not.
        QVERIFY(!full->findChild<QQuickItem *>(QStringLiteral("fallbackIcon"))->isVisible());
        QVERIFY(pushed->findChild<QQuickItem *>(QStringLiteral("fallbackIcon"))->isVisible());
    }

    void switchingTabsKeepsBothPagesAlive() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("home-light")));
        auto *share = find<QQuickItem>(run, "sharePage");
        auto *receive = find<QQuickItem>(run, "receivePage");
        QVERIFY(share && receive);
        QVERIFY(share->isVisible());
        QVERIFY(!receive->isVisible());
        clickCentre(run.window(), find<QQuickItem>(run, "destination_Receive"));
        QTRY_VERIFY(receive->isVisible());
        QVERIFY(!share->isVisible());
        clickCentre(run.window(), find<QQuickItem>(run, "destination_Share"));
        QTRY_VERIFY(share->isVisible());
        // Same objects: nothing was rebuilt.
        QCOMPARE(find<QQuickItem>(run, "receivePage"), receive);
    }

    // Every entry of the dashboard's settings menu, chosen with the mouse, opens what it names.
    void settingsMenuEntriesOpenTheirScreens_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("opened");
        QTest::newRow("history") << "history"
                                 << "shareHistoryScreen";
        QTest::newRow("age limit") << "maxAge"
                                   << "ageLimitDialog";
        QTest::newRow("internet access") << "internet"
                                         << "relaySettingsSheet";
        QTest::newRow("appearance") << "appearance"
                                    << "appearanceSheet";
        QTest::newRow("device name") << "deviceName"
                                     << "deviceNameDialog";
    }
    void settingsMenuEntriesOpenTheirScreens() {
        QFETCH(QString, entry);
        QFETCH(QString, opened);
        UiSceneRun run(uiSceneNamed(QStringLiteral("dashboard-empty")));
        clickCentre(run.window(), find<QQuickItem>(run, "settingsButton"));
        auto *menu = find(run, "settingsMenu");
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
        auto *item = find<QQuickItem>(run, qPrintable(QStringLiteral("menu_") + entry));
        QVERIFY(item);
        clickCentre(run.window(), item);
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
        QTest::keyClick(run.window(), Qt::Key_Escape);
        QTest::mouseClick(run.window(), Qt::LeftButton, {}, QPoint(8, run.window()->height() - 8));
        run.settle(300);
        QVERIFY(dialog->property("opened").toBool());
    }

    void versionTapsRevealTheTestBuildSwitch() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("help-sheet")));
        auto *sheet = find(run, "helpSheet");
        auto *tapArea = find<QQuickItem>(run, "versionTapArea");
        auto *row = find<QQuickItem>(run, "testBuildsRow");
        QVERIFY(sheet && tapArea && row);
        auto *flickable = sheet->property("flickable").value<QObject *>();
        flickable->setProperty("contentY", std::max(0.0, flickable->property("contentHeight").toReal() -
                                                             flickable->property("height").toReal()));
        run.settle(100);
        QVERIFY(!row->isVisible());
        for (int tap = 0; tap < 5; ++tap)
            clickCentre(run.window(), tapArea);
        QTRY_VERIFY(row->isVisible());
        QCOMPARE(find(run, "snackbarText")->property("text").toString(),
                 QStringLiteral("Test builds option unlocked"));
    }

    // Both settings menus run the manual check; a build without a feed says so.
    void checkForUpdatesFromBothTabs_data() {
        QTest::addColumn<QString>("screen");
        QTest::newRow("share") << "hostDashboard";
        QTest::newRow("receive") << "receivePage";
    }
    void checkForUpdatesFromBothTabs() {
        QFETCH(QString, screen);
        UiSceneRun run(uiSceneNamed(QStringLiteral("home-light")));
        auto *page = find(run, qPrintable(screen));
        QVERIFY(page);
        QVERIFY(QMetaObject::invokeMethod(page, "checkUpdatesRequested"));
        auto *text = find(run, "snackbarText");
        QVERIFY(text);
        QTRY_COMPARE(text->property("text").toString(), UpdateService::notSetUpMessage);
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
        const QPointF centre = trips->mapToScene(QPointF(trips->width() / 2, trips->height() / 2));
        QTest::mouseDClick(run.window(), Qt::LeftButton, {}, centre.toPoint());
        auto *where = find(run, "openFolderText");
        QVERIFY(where);
        QTRY_VERIFY(where->property("text").toString().endsWith(QStringLiteral("/Photos/Trips")));
        auto *share = find<QQuickItem>(run, "shareFolderButton");
        QVERIFY(share);
        QVERIFY(share->isEnabled());
        QCOMPARE(share->property("text").toString(), QStringLiteral("Share this folder"));
        auto *target = find(run, "folderTargetText");
        QVERIFY(target);
        QCOMPARE(target->property("text").toString(), QStringLiteral("Shares Trips and everything in it"));

        // A typed path that isn't a folder says so and keeps the folder open.
        auto *field = find<QQuickItem>(run, "folderPathField");
        QVERIFY(field);
        field->forceActiveFocus();
        for (const char key : {'N', 'o', 'p', 'e'})
            QTest::keyClick(run.window(), key);
        QTest::keyClick(run.window(), Qt::Key_Return);
        auto *error = find(run, "folderPathError");
        QVERIFY(error);
        QTRY_VERIFY(error->property("text").toString().startsWith(QStringLiteral("There is no folder at ")));
        QVERIFY(share->isEnabled());

        clickCentre(run.window(), share);
        QTRY_VERIFY(!picker->property("opened").toBool());
        auto *text = find(run, "snackbarText");
        QVERIFY(text);
        QTRY_COMPARE(text->property("text").toString(), QStringLiteral("Trips added. Sharing is off."));
        auto *action = find<QQuickItem>(run, "snackbarAction");
        QVERIFY(action);
        QCOMPARE(action->property("text").toString(), QStringLiteral("Start sharing"));
        clickCentre(run.window(), action);
        auto *status = find(run, "summaryLine");
        QVERIFY(status);
        QTRY_VERIFY(status->property("text").toString().endsWith(QStringLiteral(" shared")));
    }

    // "New PIN" unpairs every device: it asks first, and only "New PIN" in the question changes it.
    void newPinAsksBeforeUnpairing() {
        UiSceneRun run(uiSceneNamed(QStringLiteral("dashboard-sharing")));
        auto *pin = find(run, "pinText");
        auto *button = find<QQuickItem>(run, "newPinButton");
        QVERIFY(pin && button);
        QTRY_VERIFY(button->isVisible() && !pin->property("text").toString().isEmpty());
        const QString before = pin->property("text").toString();
        clickCentre(run.window(), button);
        auto *dialog = find(run, "newPinDialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(pin->property("text").toString(), before);
        auto *cancel = find<QQuickItem>(run, "newPinCancel");
        QVERIFY(cancel);
        clickCentre(run.window(), cancel);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(pin->property("text").toString(), before);

        clickCentre(run.window(), button);
        QTRY_VERIFY(dialog->property("opened").toBool());
        auto *confirm = find<QQuickItem>(run, "newPinConfirm");
        QVERIFY(confirm);
        clickCentre(run.window(), confirm);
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
        QVERIFY(host->property("opened").toBool());
        const qreal top = host->property("y").toReal();
        const qreal height = host->property("height").toReal();
        QVERIFY(height >= 48);
        QVERIFY(top + height <= run.window()->height());
        auto *text = find(run, "snackbarText");
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), QStringLiteral("Downloaded report.pdf"));
    }
};

QTEST_MAIN(KitSceneTest)
#include "test_kit_scene.moc"
