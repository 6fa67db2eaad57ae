/*
 * Builds the catalogue of scenes, each a piece of QML with a size and an optional coroutine that
 * fills the application state, and shows one scene at a time in a window. A UiSceneRun creates the
 * state on fakes, runs the setup, loads the QML, calls its prepare() and waits until the window is
 * still. Warnings from Qt and from the QML engine both end in the run's list. Stillness is judged
 * by polling the object and item trees along with the time since the last frame. prepareUiScenes()
 * has to come before the first run.
 */
#include "ui_scenes.h"

#include "discovery/discovery_service.h"
#include "fake_dns_sd.h"
#include "fonts.h"
#include "index/file_index.h"
#include "platform/desktop_notifier.h"
#include "receive_scenes.h"
#include "sharing/paired_devices.h"
#include "test_shell.h"
#include "test_support.h"
#include "theme_service.h"
#include "update_service.h"

#include <QAnimationDriver>
#include <QBasicTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaMethod>
#include <QQuickStyle>
#include <QSet>
#include <QTest>
#include <QTimerEvent>
#include <atomic>
#include <optional>

// An expected entry matches anywhere in the message, so a file name is enough to allow a warning
// that also carries a URL and a line number.
void collectWarning(UiSceneRun *run, const QString &message) {
    for (const auto &allowed : run->expected)
        if (message.contains(allowed))
            return;
    run->collected.append(message);
}

namespace {

// Set by the constructor of UiSceneRun and cleared by its destructor. There is one slot for the
// run and one for the handler, so two runs must not overlap.
UiSceneRun *running = nullptr;
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    // The offscreen platform says this of every window; it is no fault of a scene.
    const bool platformNoise = message.contains(QLatin1String("does not support propagateSizeHints"));
    // Debug and info messages are left out, which lets the run print QML warnings at info level
    // without having them collected twice.
    if (running && type != QtDebugMsg && type != QtInfoMsg && !platformNoise)
        collectWarning(running, message);
    // Everything goes on to the earlier handler, including what was filtered out above, so the log
    // stays complete.
    if (previousHandler)
        previousHandler(type, context, message);
}

// A window with the application's routes below it, used by scenes that show a sheet over the home screen.
QString overHome(const QString &sheet, const QString &prepare) {
    // Both texts are put in by one arg() call, which replaces in a single pass: a percent sign
    // followed by a digit inside `sheet` is not taken for a placeholder. The ids declared in
    // `sheet` are in the same QML document, so `prepare` can use them.
    return QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import Orvane
import Sendwick
OrvaneWindow {
    id: window
    property AppState appState
    HomeScreen { anchors.fill: parent; appState: window.appState }
    %1
    OrvaneSnackbarHost {}
    function prepare() { %2 }
}
)")
        .arg(sheet, prepare);
}

// The kit-focus scene is made from this text by replacing the line "property AppState appState"
// and relies on the id galleryFilled. If either changes here, that scene loses its focus ring.
const QString gallery = QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick
OrvaneWindow {
    id: window
    property AppState appState
    Flickable {
        anchors.fill: parent
        contentHeight: content.implicitHeight + 32
        ColumnLayout {
            id: content
            x: 16; y: 16
            width: parent.width - 32
            spacing: 12
            Text { objectName: "galleryTitle"; text: "Title large"; font: OrvaneTheme.titleLarge; color: OrvaneTheme.onSurface }
            Text { text: "Body medium text of the current look"; font: OrvaneTheme.bodyMedium; color: OrvaneTheme.onSurface }
            Row {
                spacing: 8
                OrvaneFilledButton { id: galleryFilled; objectName: "galleryFilled"; text: "Filled"; iconName: "add" }
                OrvaneTonalButton { text: "Tonal" }
                OrvaneTextButton { text: "Text" }
                OrvaneFilledButton { text: "Disabled"; enabled: false }
                OrvaneIconButton { iconName: "refresh"; toolTip: "Refresh" }
            }
            OrvaneCard {
                Layout.fillWidth: true
                padding: 0
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 0
                    OrvaneListRow {
                        Layout.fillWidth: true
                        iconName: "wifi_tethering"
                        title: "Sharing"
                        subtitle: "Other devices can find this one"
                        trailing: Component { OrvaneSwitch { checked: true; focusPolicy: Qt.NoFocus } }
                    }
                    OrvaneDivider { Layout.fillWidth: true }
                    OrvaneListRow {
                        Layout.fillWidth: true
                        iconName: "power_settings_new"
                        title: "Start sharing when the app opens"
                        trailing: Component { OrvaneSwitch { checked: false; focusPolicy: Qt.NoFocus } }
                    }
                    OrvaneListRow {
                        Layout.fillWidth: true
                        title: "A row with a choice"
                        leading: Component { OrvaneRadioIndicator { checked: true } }
                    }
                }
            }
            OrvaneNavigationBar {
                Layout.fillWidth: true
                currentIndex: 1
                destinations: [
                    { label: "Share", icon: "folder_open", selectedIcon: "folder_shared" },
                    { label: "Receive", icon: "file_download", selectedIcon: "download_for_offline" }
                ]
            }
        }
    }
}
)");

// Three headers, from the barest to one with every part filled and a title too long for its row.
// The last one's missing logo causes a warning that uiScenes() allows by this scene's position in
// its list.
const QString headers = QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import Orvane
import Sendwick
OrvaneWindow {
    id: window
    property AppState appState
    Column {
        width: parent.width
        spacing: 12
        OrvaneAppHeader {
            objectName: "plainHeader"
            width: parent.width
            title: "A plain header"
            showBack: true
        }
        OrvaneAppHeader {
            objectName: "fullHeader"
            width: parent.width
            title: "Sendwick"
            subtitle: "Share files across your devices"
            logo: Component { AppLogo {} }
            actions: [
                OrvaneHeaderAction { iconName: "refresh"; toolTip: "Rescan folders and network" },
                OrvaneHeaderAction { iconName: "more_vert"; toolTip: "Settings" },
                OrvaneHeaderAction { iconName: "help_outline"; toolTip: "Help" }
            ]
        }
        OrvaneAppHeader {
            objectName: "backHeader"
            width: parent.width
            title: "A pushed screen whose title is long enough to be cut off at the end of the row, with an ellipsis"
            subtitle: "~/Pictures/Holidays"
            showBack: true
            canClose: true
            logo: Component { AppLogo { source: "qrc:/missing/logo.png" } }
            bottomContent: Component {
                Rectangle { implicitHeight: 56; color: "transparent"
                    Text { anchors.centerIn: parent; color: "white"; text: "A part below the row" } }
            }
        }
        OrvaneAboutFooter {
            width: parent.width
            appName: HelpTexts.appName
            supportEmail: HelpTexts.supportEmail
            companyName: HelpTexts.companyName
        }
    }
}
)");

// The dialog and the snackbar are opened in the same prepare(), so one picture shows both layers
// over an otherwise empty window.
const QString dialogScene = QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import Orvane
import Sendwick
OrvaneWindow {
    id: window
    property AppState appState
    OrvaneDialog {
        id: dialog
        objectName: "dialog"
        title: "Device name"
        Text { text: "The name other devices see."; font: OrvaneTheme.bodyMedium; color: OrvaneTheme.onSurfaceVariant }
        actions: [
            OrvaneTextButton { text: "Cancel"; onClicked: dialog.reject() },
            OrvaneTextButton { text: "Save"; onClicked: dialog.accept() }
        ]
    }
    OrvaneSnackbarHost {}
    function prepare() {
        dialog.open()
        OrvaneSnackbars.showWithAction("Downloaded report.pdf", "Open", function() {})
    }
}
)");

// A window whose routes start at `first`, as the application's do.
QString routed(const QString &first, const QString &prepare = QString()) {
    // `first` is the QML text of an object, not a name. An id given in it can be used in
    // `prepare`, and it can itself refer to the StackView as `routes`.
    return QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import Orvane
import Sendwick
OrvaneWindow {
    id: window
    property AppState appState
    StackView {
        id: routes
        objectName: "routes"
        anchors.fill: parent
        initialItem: %1
    }
    OrvaneSnackbarHost {}
    function prepare() { %2 }
}
)")
        .arg(first, prepare);
}

// Folders shared by the host scenes, made once per process.
QString sceneFolders() {
    // Static, so the folder outlives every scene that has its path written into its QML, and is
    // removed when the program ends.
    static QTemporaryDir dir;
    static bool made = false;
    if (!made) {
        made = true;
        // Each file is 37 bytes longer than the one before, so sizes differ within a folder:
        // IMG_001.jpg has 1800 bytes, IMG_002.jpg 1837 and IMG_250.jpg 1800 + 249 * 37 = 11013.
        // With a count of 0 only the folder is made, along with its missing parents.
        const auto write = [](const QString &folder, int count, const QString &stem, qint64 size) {
            QDir().mkpath(folder);
            for (int i = 0; i < count; ++i) {
                // The number is padded with zeros to three digits, so that sorting by name and by
                // number gives the same order up to 999.
                QFile f(QStringLiteral("%1/%2_%3.jpg").arg(folder, stem).arg(i + 1, 3, 10, QLatin1Char('0')));
                if (f.open(QIODevice::WriteOnly))
                    f.write(QByteArray(size + i * 37, 'x'));
            }
        };
        write(dir.filePath(QStringLiteral("Photos")), 250, QStringLiteral("IMG"), 1800);
        // This is the subfolder that sharingTwoFolders() excludes; its name has to match the
        // exclusion there.
        write(dir.filePath(QStringLiteral("Photos/Private")), 4, QStringLiteral("hidden"), 100);
        write(dir.filePath(QStringLiteral("Photos/Trips/2023")), 0, {}, 0);
        write(dir.filePath(QStringLiteral("Photos/Trips/2024/Coast")), 0, {}, 0);
        write(dir.filePath(QStringLiteral("Photos/Screenshots")), 0, {}, 0);
        write(dir.filePath(QStringLiteral("Documents")), 6, QStringLiteral("scan"), 48000);
        // The leading dot makes this folder a hidden one on Unix. It lies beside "site", the
        // folder that the folder-picker-hidden scene starts from.
        write(dir.filePath(QStringLiteral("Projects/.git")), 0, {}, 0);
        write(dir.filePath(QStringLiteral("Projects/site")), 2, QStringLiteral("page"), 900);
    }
    return dir.path();
}

// Two shared folders, one of them with an excluded subfolder, and sharing switched on.
// (The values are made before the coroutine: GCC 12 cannot keep braced temporaries in a coroutine frame.)
QCoro::Task<void> shareFolders(AppState &state, MonitoredFolder photos, MonitoredFolder documents) {
    // The folders are parameters taken by value, so the coroutine's frame owns them and they are
    // still there after each suspension. `state` is only a reference and has to outlive the task.
    co_await state.addFolder(photos);
    co_await state.setFolderExclusions(photos.path, photos.excludedSubdirs);
    co_await state.addFolder(documents);
    co_await state.setDeviceName(QString::fromLatin1("Study PC"));
    co_await state.startHosting();
}

// An ordinary function that hands on the task of shareFolders(), not a coroutine. Its local
// folders are gone when it returns, which is why they are moved into the call.
QCoro::Task<void> sharingTwoFolders(AppState &state) {
    const QString root = sceneFolders();
    MonitoredFolder photos{
        root + QLatin1String("/Photos"), QStringLiteral("Photos"), {QStringLiteral("Private")}};
    MonitoredFolder documents{root + QLatin1String("/Documents"), QStringLiteral("Documents"), {}};
    return shareFolders(state, std::move(photos), std::move(documents));
}

// An empty `device` stands for a record without a device name. `deleted` has a default so that
// only the rows that need it mention it.
struct DownloadRow {
    const char *device;
    const char *path;
    qint64 size;
    bool deleted = false;
};
const DownloadRow downloadRows[] = {
    {"Dana's Phone", "Photos/2024/beach.jpg", 2400000},
    {"Work Laptop", "Documents/Tax/return-2023.pdf", 312000},
    {"", "Photos/IMG_0042.jpg", 1900000},
    {"Dana's Phone", "Documents/notes.txt", 900},
    {"Work Laptop", "Documents/old-draft.docx", 52000, true},
};

QCoro::Task<void> someDownloads(AppState &state) {
    // A fixed date, so the history reads the same on whatever day the scene is shown.
    const QDateTime start(QDate(2024, 3, 5), QTime(9, 7));
    int minutes = 0;
    for (const auto &row : downloadRows) {
        ShareRecord record;
        // The minutes add up from row to row: starting from 09:07, the five records are at 09:44,
        // 10:21, 10:58, 11:35 and 12:12.
        record.time = Instant::fromDateTime(start.addSecs(60 * (minutes += 37)));
        // With an empty name the field is left as the record was constructed, instead of being set
        // to an empty string.
        if (*row.device)
            record.deviceName = QString::fromUtf8(row.device);
        record.path = QString::fromUtf8(row.path);
        record.size = row.size;
        record.deleted = row.deleted;
        co_await state.settings()->addShareRecord(record);
    }
}

// Sharing, with two devices paired: one that fetched files yesterday, one that never came back.
QCoro::Task<void> sharingWithPairedDevices(AppState &state) {
    co_await sharingTwoFolders(state);
    // Counted back from today, so that "yesterday" holds on any day: the phone is paired three
    // days ago, the laptop two days ago, and the phone is last seen yesterday at 18:45.
    const QDateTime paired(QDate::currentDate().addDays(-3), QTime(9, 7));
    const QString phone = co_await state.settings()->issueToken(QStringLiteral("0a1b2c3d"),
                                                                QStringLiteral("Dana's Phone"), paired);
    // The laptop's token is not kept: without it no visit can be recorded below, which makes this
    // the device that never came back.
    co_await state.settings()->issueToken(QStringLiteral("99887766"), QStringLiteral("Work Laptop"),
                                          paired.addDays(1));
    const QDateTime seen(QDate::currentDate().addDays(-1), QTime(18, 45));
    // Four visits at the same moment, the first three counted as fetching a file and the last one
    // not.
    for (bool fetched : {true, true, true, false})
        state.pairedDevices()->touch(phone, seen, fetched);
}

} // namespace

namespace {

// Scenes show their messages in the window; nothing goes to the desktop of whoever runs them.
struct SilentNotifier : DesktopNotifier {
    void notify(const QString &, const QString &) override {}
};

// Sets only what every scene needs. Callers add the setup, the mode or the spinner flag through
// scenes.last(), so those lines must directly follow the append they belong to.
UiScene scene(const QString &name, QSize size, const QString &qml) {
    UiScene s;
    s.name = name;
    s.size = size;
    s.qml = qml;
    return s;
}

// The update checker's screens over the whole application: the bar in its three looks, the test-build
// badge, the required-update dialog (waiting, downloading and failed) and the unlocked test-build switch.
QList<UiScene> updateScenes(const QString &helpSheet) {
    using Presented = UpdateService::Presented;
    // Wraps one state of the update checker as a setup. A coroutine lambda keeps its captures in
    // the lambda object and not in the coroutine's frame, so the object must outlive the task; the
    // scene's `setup` holds it. The AppState goes unused because the update service is a single
    // instance for the whole process, which is also why each run resets it.
    const auto present = [](Presented shown) {
        return [shown](AppState &) -> QCoro::Task<void> {
            UpdateService::instance()->presentForTests(shown);
            co_return;
        };
    };
    // The root is the application itself, without a prepare() function; the run checks for one
    // before calling it.
    const QString app = QStringLiteral("import Sendwick\nSendwickApp {}\n");
    const auto available = UpdateStatus::linuxUpdate;
    QList<UiScene> scenes;
    scenes.append(scene(QStringLiteral("update-available"), {900, 640}, app));
    // Fields not named in the braces keep their defaults, so each scene states only how it differs
    // from an idle update checker.
    scenes.last().setup = present({.status = available});
    scenes.append(scene(QStringLiteral("update-downloading"), {900, 640}, app));
    scenes.last().setup = present({.status = available, .progress = 0.425});
    // The bar's indicator spins for as long as the download lasts, and this one never ends.
    scenes.last().keepsSpinning = true;
    scenes.append(scene(QStringLiteral("update-failed"), {900, 640}, app));
    scenes.last().setup = present(
        {.status = available,
         .error = QStringLiteral("Update failed: The downloaded file was empty — please try again.")});
    // A reason longer than the bar is wide, in a narrow window.
    scenes.append(scene(QStringLiteral("update-failed-long"), {640, 640}, app));
    scenes.last().setup = present(
        {.status = available,
         .error = QStringLiteral("Update failed: Could not open the package (error): No application could "
                                 "open /tmp/sendwick-setup_1798837680921.deb")});
    scenes.append(scene(QStringLiteral("update-test-build-badge"), {900, 640}, app));
    scenes.last().setup = present({.isTestBuild = true});
    scenes.append(scene(QStringLiteral("update-required"), {900, 640}, app));
    scenes.last().setup = present({.status = available, .forced = true});
    scenes.append(scene(QStringLiteral("update-required-downloading"), {900, 640}, app));
    scenes.last().setup = present({.status = available, .forced = true, .progress = 0.5});
    scenes.append(scene(QStringLiteral("update-required-failed"), {900, 640}, app));
    scenes.last().setup =
        present({.status = available,
                 .forced = true,
                 .error = QStringLiteral(
                     "Update failed: Could not open the package (error): No application could open "
                     "/tmp/sendwick-setup_1714000000000.deb")});
    // Scrolled to the end by a binding, not a single assignment, because the content's height can
    // still grow while the sheet is laid out. With content of 1000 in a view of 700 it settles at
    // 300; content shorter than the view gives 0 instead of a negative offset.
    scenes.append(scene(
        QStringLiteral("help-test-builds-unlocked"), {900, 700},
        overHome(helpSheet, QStringLiteral("sheet.show(HelpTexts.receiving); "
                                           "sheet.flickable.contentY = Qt.binding(() => Math.max(0, "
                                           "sheet.flickable.contentHeight - sheet.flickable.height))"))));
    scenes.last().setup = present({.testBuildsEnabled = true});
    return scenes;
}

} // namespace

// Every call builds the list afresh. It also creates the shared folders on disk, since their paths
// are written into the QML of several scenes, even if none of those is shown. The first entries
// are reached by position, so a scene put in before kit-headers would shift the warning allowed
// for it.
QList<UiScene> uiScenes() {
    const auto helpSheet = QStringLiteral("HelpSheet { id: sheet; objectName: \"helpSheet\" }");
    const auto showSharingHelp = QStringLiteral("sheet.show(HelpTexts.sharing)");
    QList<UiScene> scenes = {
        scene(QStringLiteral("kit-gallery"), {720, 560}, gallery),
        scene(QStringLiteral("kit-headers"), {720, 620}, headers),
        scene(QStringLiteral("kit-dialog"), {720, 480}, dialogScene),
        scene(QStringLiteral("appearance-sheet"), {900, 640},
              overHome(QStringLiteral("AppearanceSheet { id: sheet }"), QStringLiteral("sheet.show()"))),
        scene(QStringLiteral("help-sheet"), {900, 900}, overHome(helpSheet, showSharingHelp)),
        scene(QStringLiteral("help-sheet-short"), {900, 420}, overHome(helpSheet, showSharingHelp)),
    };
    // The header scene shows the logo's fallback by pointing it at a picture that does not exist.
    scenes[1].expectedWarnings = {QStringLiteral("qrc:/missing/logo.png")};
    // The keyboard's focus ring on a button.
    scenes.append(scene(
        QStringLiteral("kit-focus"), {720, 560},
        QString(gallery).replace(QStringLiteral("property AppState appState"),
                                 QStringLiteral("property AppState appState\n    function prepare() { "
                                                "galleryFilled.forceActiveFocus(Qt.TabFocusReason) }"))));
    // Used by all the dashboard scenes: the id is what their prepare texts call, and `routes` is
    // the StackView that routed() puts around it.
    const auto dashboard =
        QStringLiteral("HostDashboard { id: dashboard; appState: window.appState; stack: routes }");
    scenes.append(scene(QStringLiteral("dashboard-empty"), {900, 760}, routed(dashboard)));
    // The window is taller than for the empty dashboard, to give the opened tile and the second
    // folder room.
    scenes.append(scene(QStringLiteral("dashboard-sharing"), {900, 1100},
                        routed(dashboard, QStringLiteral("dashboard.expandTile(0)"))));
    scenes.last().setup = sharingTwoFolders;
    scenes.append(scene(QStringLiteral("dashboard-paired"), {900, 1100}, routed(dashboard)));
    scenes.last().setup = sharingWithPairedDevices;
    // The id and the name repeat those of the laptop paired in sharingWithPairedDevices(); the
    // dialog asks about a device that is really in the list only while they agree.
    scenes.append(
        scene(QStringLiteral("dashboard-remove-device"), {900, 760},
              routed(dashboard, QStringLiteral("dashboard.askRemoveDevice(\"99887766\", \"Work Laptop\")"))));
    scenes.last().setup = sharingWithPairedDevices;
    scenes.append(scene(QStringLiteral("dashboard-new-pin"), {900, 760},
                        routed(dashboard, QStringLiteral("dashboard.askNewPin()"))));
    scenes.last().setup = sharingTwoFolders;
    // This and the next two scenes have no setup: each chooses a menu entry on a dashboard with
    // nothing shared.
    scenes.append(scene(QStringLiteral("dashboard-age-limit"), {900, 640},
                        routed(dashboard, QStringLiteral("dashboard.menuChosen(HostMenu.MaxAge)"))));
    scenes.append(scene(QStringLiteral("dashboard-device-name"), {900, 640},
                        routed(dashboard, QStringLiteral("dashboard.menuChosen(HostMenu.DeviceName)"))));
    scenes.append(scene(QStringLiteral("dashboard-internet"), {900, 640},
                        routed(dashboard, QStringLiteral("dashboard.menuChosen(HostMenu.Internet)"))));
    // The picker opened beside a folder shared before: subfolders, then the files dimmed.
    scenes.append(scene(QStringLiteral("folder-picker"), {900, 760},
                        routed(dashboard, QStringLiteral("dashboard.openFolderPicker(\"%1\")")
                                              .arg(sceneFolders() + QStringLiteral("/Photos/Trips")))));
    // The picker on a folder holding a hidden one, asked whether to share it.
    scenes.append(scene(QStringLiteral("folder-picker-hidden"), {900, 760},
                        routed(dashboard, QStringLiteral("dashboard.openFolderPicker(\"%1\")")
                                              .arg(sceneFolders() + QStringLiteral("/Projects/site")))));
    // The first folder added while sharing is off, with the offer to start sharing.
    scenes.append(scene(QStringLiteral("dashboard-first-folder"), {900, 760},
                        routed(dashboard, QStringLiteral("dashboard.shareFolder(\"%1\")")
                                              .arg(sceneFolders() + QStringLiteral("/Documents")))));
    scenes.append(scene(QStringLiteral("dashboard-menu"), {900, 640},
                        routed(dashboard, QStringLiteral("dashboard.openSettingsMenu()"))));
    scenes.append(scene(QStringLiteral("dashboard-menu-narrow"), {640, 640},
                        routed(dashboard, QStringLiteral("dashboard.openSettingsMenu()"))));
    // Both exclusions name folders that sceneFolders() makes, one directly in Photos and one a
    // level further down, so a nested path is covered too.
    scenes.append(scene(
        QStringLiteral("exclusions"), {900, 640},
        routed(QStringLiteral("ExclusionsScreen { appState: window.appState; folderPath: \"%1\"; "
                              "folderLabel: \"Photos\"; initialExclusions: [\"Private\", \"Trips/2024\"] }")
                   .arg(sceneFolders() + QStringLiteral("/Photos")))));
    // Documents holds six files and no subfolder, and no exclusion is passed in.
    scenes.append(
        scene(QStringLiteral("exclusions-empty"), {900, 480},
              routed(QStringLiteral("ExclusionsScreen { appState: window.appState; folderPath: \"%1\"; "
                                    "folderLabel: \"Documents\" }")
                         .arg(sceneFolders() + QStringLiteral("/Documents")))));
    // The same screen appears twice, here with the five records of someDownloads() and then with a
    // store that has none.
    scenes.append(scene(QStringLiteral("share-history"), {900, 520},
                        routed(QStringLiteral("ShareHistoryScreen { appState: window.appState }"))));
    scenes.last().setup = someDownloads;
    scenes.append(scene(QStringLiteral("share-history-empty"), {900, 520},
                        routed(QStringLiteral("ShareHistoryScreen { appState: window.appState }"))));
    scenes.append(receiveScenes());
    scenes.append(updateScenes(helpSheet));
    // One scene for each theme mode, named after it. The run applies the mode before the QML is
    // loaded, so the first frame already has the right colours.
    for (auto mode : OrvaneThemeModeX::all()) {
        scenes.append(scene(QStringLiteral("home-") + OrvaneThemeModeX::name(mode), {900, 900},
                            QStringLiteral("import Sendwick\nSendwickApp {}\n")));
        scenes.last().mode = mode;
        scenes.last().setup = sharingTwoFolders;
    }
    return scenes;
}

namespace {
// The animation clock of the scene programs, running `speed` times as fast as the wall clock: every
// animation and transition still starts, steps through its frames and ends as it would for a person,
// in an eighth of the time, and the waits for stillness end that much sooner. It ticks like Qt's own
// driver, every 16 ms.
class FastAnimationDriver : public QAnimationDriver {
public:
    FastAnimationDriver(qint64 speed, QObject *parent) : QAnimationDriver(parent), speed(speed) {}
    // Animations take their progress from this time. At a speed of 8 one tick of 16 ms counts as
    // 128 ms, so a transition of 250 ms is over at the second tick, at 256.
    qint64 elapsed() const override { return QAnimationDriver::elapsed() * speed; }

protected:
    void start() override {
        QAnimationDriver::start();
        // Precise, because a coarse timer may be off by about 5 percent and waitUntilStill()
        // counts on regular ticks.
        ticks.start(16, Qt::PreciseTimer, this);
    }
    void stop() override {
        ticks.stop();
        QAnimationDriver::stop();
    }
    void timerEvent(QTimerEvent *event) override {
        // advance() moves every running animation on to the current elapsed(). Events of other
        // timers on this object are left alone.
        if (event->timerId() == ticks.timerId())
            advance();
    }

private:
    qint64 speed;
    QBasicTimer ticks;
};
} // namespace

// Needs an existing application object, which becomes the driver's parent, and has to run before
// any QML that imports the controls is loaded: the style can't be changed after that.
void prepareUiScenes() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    orvaneLoadFonts();
    // Owned by the application: a static one outlived it and crashed the program at exit.
    (new FastAnimationDriver(8, QCoreApplication::instance()))->install();
}

// The order matters throughout. The message handler goes in first so that warnings from the setup
// are collected as well; the state is complete before the QML that reads it is loaded; and
// prepare() waits for a visible window. Problems are added to `collected` and not thrown, so the
// caller has to look there.
UiSceneRun::UiSceneRun(const UiScene &scene)
    : expected(scene.expectedWarnings), keepsSpinning(scene.keepsSpinning) {
    running = this;
    previousHandler = qInstallMessageHandler(collect);

    // Sharing in a scene stays on this machine: DNS-SD is faked and the server takes any free port.
    AppState::Services services;
    // The sign-in entry goes into the run's own temporary folder, beside the settings.
    services.shell = TestShell::ofHome(dir.filePath(QStringLiteral("autostart")));
    services.discovery = std::make_unique<DiscoveryService>(std::make_unique<FakeDnsSd>());
    services.hostPort = 0;
    services.notifier = std::make_shared<SilentNotifier>();
    state = std::make_unique<AppState>(makeTestSettings(dir.path()), std::move(services));
    // Scenes show the update checker only in the states they set up themselves.
    UpdateService::instance()->resetForTests();
    // waitFor() runs the event loop until the task is finished, so the mode is in force before the
    // next step.
    if (scene.mode)
        waitFor(OrvaneThemeService::instance()->setMode(*scene.mode));
    // The setup is finished before any QML exists. Bindings therefore find a hosting scene's real
    // port on their first evaluation, not 0.
    if (scene.setup)
        waitFor(scene.setup(*state));

    engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QStringLiteral("qrc:/"));
    // Otherwise the engine would also print each warning through Qt's logging, and collect() would
    // record it a second time.
    engine->setOutputWarningsToStandardError(false);
    // The lambda holds `this`, which is sound because the destructor removes the engine before
    // anything else.
    QObject::connect(engine.get(), &QQmlEngine::warnings, engine.get(), [this](const QList<QQmlError> &list) {
        for (const auto &w : list) {
            collectWarning(this, w.toString());
            // Printed for whoever reads the log, at a level that collect() leaves out.
            qInfo().noquote() << "QML:" << w.toString();
        }
    });
    // Has to come before loadData(), as initial properties are applied only to objects created
    // afterwards. The state remains owned by this run; QML gets a plain pointer.
    engine->setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue(state.get())}});
    // No file needs to exist at this address. It gives the scene's name to warnings and serves as
    // the base for relative URLs.
    engine->loadData(scene.qml.toUtf8(), QUrl(QStringLiteral("qrc:/ui_scenes/%1.qml").arg(scene.name)));
    // value(0) gives null when the QML failed to load and there is no root object, where indexing
    // would be out of range.
    rootObject = engine->rootObjects().value(0);
    shown = qobject_cast<QQuickWindow *>(rootObject);
    // Also taken when the root exists but isn't a window. The run can still be destroyed as usual,
    // and settle() then only waits.
    if (!shown) {
        collected.append(QStringLiteral("The scene %1 did not create a window").arg(scene.name));
        return;
    }
    shown->resize(scene.size);
    shown->show();
    // Recorded as a problem, but the run goes on, so later warnings of the same scene are reported
    // too.
    if (!QTest::qWaitForWindowExposed(shown))
        collected.append(QStringLiteral("The window of %1 was never exposed").arg(scene.name));
    // Looked up first because invoking a missing method makes Qt print a warning, which would
    // count against scenes that have no prepare().
    if (rootObject->metaObject()->indexOfMethod("prepare()") >= 0)
        QMetaObject::invokeMethod(rootObject, "prepare");
    // Long enough for a slow machine to fetch what a scene shows from its host; a scene that is still
    // goes on at once, so only one that never comes to rest waits it out.
    still = settle(5000);
}

UiSceneRun::~UiSceneRun() {
    // The engine goes first: its objects and bindings point into the state and would otherwise
    // read it while it is being taken down.
    engine.reset();
    UpdateService::instance()->resetForTests();
    // dispose() is called on the whole state, before its destructor starts.
    if (state)
        state->dispose();
    state.reset();
    // Put back last, so that warnings given during the teardown still reach this run's list and
    // the earlier handler.
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
    running = nullptr;
}

// Without a window there is nothing to watch: the whole time is waited, with events handled
// meanwhile, and the answer is false.
bool UiSceneRun::settle(int ms) {
    if (shown)
        return waitUntilStill(shown, ms, keepsSpinning);
    QTest::qWait(ms);
    return false;
}

namespace {
// Finds an enum value by its name at run time, so Qt's private headers aren't needed. An unknown
// enum or key gives -1, which equals no status a picture can have, so the picture then counts as
// not loading.
int enumValue(const QObject *object, const char *enumName, const char *key) {
    const QMetaObject *meta = object->metaObject();
    const int index = meta->indexOfEnumerator(enumName);
    return index < 0 ? -1 : meta->enumerator(index).keyToValue(key);
}

// A popup opening or closing (shown but not yet, or no longer, open), a StackView changing pages, a
// picture still loading: somewhere in the object tree (popups, menus) or the item tree (delegates).
bool somethingUnderWay(QObject *object, QSet<QObject *> &seen) {
    // An object can be reached both as a child object and as a child item; the set keeps the walk
    // from repeating whole branches.
    if (!object || seen.contains(object))
        return false;
    seen.insert(object);
    // The classes are private to Qt Quick, hence the check by name. During the opening transition
    // a popup is visible but not opened, and during the closing one it is again visible and no
    // longer opened; at rest the two agree.
    if (object->inherits("QQuickPopup")) {
        if (object->property("visible").toBool() != object->property("opened").toBool())
            return true;
    } else if (object->inherits("QQuickStackView")) {
        if (object->property("busy").toBool())
            return true;
    } else if (object->inherits("QQuickImageBase")) {
        // The base class covers the different kinds of picture. One that failed has the status
        // Error, not Loading, so a missing file doesn't hold up the wait.
        if (object->property("status").toInt() == enumValue(object, "Status", "Loading"))
            return true;
    }
    for (auto *child : object->children())
        if (somethingUnderWay(child, seen))
            return true;
    // Delegates often have a visual parent that is not their QObject parent, so the object tree
    // alone would miss them.
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (auto *child : item->childItems())
            if (somethingUnderWay(child, seen))
                return true;
    return false;
}

// Both starting points share one set, so whatever can be reached from the window and from its
// content item is examined once. The walk ends at the first thing found under way.
bool underWay(QQuickWindow *window) {
    QSet<QObject *> seen;
    return somethingUnderWay(window, seen) || somethingUnderWay(window->contentItem(), seen);
}

// Visits every object once, in the object tree (popups, menus) and the item tree (delegates).
template <typename Visit> void visitAll(QObject *object, QSet<QObject *> &seen, const Visit &visit) {
    // The same walk as in somethingUnderWay(), but without an early end: `visit` is called before
    // the children and can't stop it.
    if (!object || seen.contains(object))
        return;
    seen.insert(object);
    visit(object);
    for (auto *child : object->children())
        visitAll(child, seen, visit);
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (auto *child : item->childItems())
            visitAll(child, seen, visit);
}

// Begins a fresh set for each walk. Within one call the order is that of the trees, which lookOf()
// depends on.
template <typename Visit> void visitWindow(QQuickWindow *window, const Visit &visit) {
    QSet<QObject *> seen;
    visitAll(window, seen, visit);
    visitAll(window->contentItem(), seen, visit);
}

// A busy indicator that spins where a person sees it: it draws a frame every tick for as long as the
// work it stands for lasts.
bool spinnerInSight(QQuickWindow *window) {
    // The walk can't be cut short, so after the first hit the remaining objects are only passed
    // over. isVisible() takes the ancestors into account: an indicator inside a hidden page
    // doesn't count.
    bool found = false;
    visitWindow(window, [&found](QObject *object) {
        if (!found && object->inherits("QQuickBusyIndicator"))
            found = object->property("running").toBool() && qobject_cast<QQuickItem *>(object)->isVisible();
    });
    return found;
}

// What the window shows, short of the pixels: where every item is, its size, opacity and visibility, and
// which animations run. It stays the same while only a busy indicator spins.
size_t lookOf(QQuickWindow *window) {
    // Each value is hashed with the result so far as its seed, so an item added, removed or moved
    // in the order changes the outcome as well. The addresses of the objects go in too, which
    // makes a result comparable only with others from the same window in the same process.
    size_t look = 0;
    visitWindow(window, [&look](QObject *object) {
        if (auto *item = qobject_cast<QQuickItem *>(object))
            look = qHashMulti(look, item, item->x(), item->y(), item->width(), item->height(),
                              item->opacity(), item->isVisible());
        else if (object->inherits("QQuickAbstractAnimation") && object->property("running").toBool())
            look = qHashMulti(look, object);
    });
    return look;
}
} // namespace

// Waits until a new frame has been drawn and nothing is under way. Unlike waitUntilStill() it asks
// for no quiet period, so an animation may still be running when it returns true. False means the
// time ran out.
bool waitForFrame(QQuickWindow *window, int timeoutMs) {
    // The render loop may draw on a thread of its own, hence the direct connection and the atomic.
    std::atomic<bool> drawn{false};
    const auto swapped = QObject::connect(
        window, &QQuickWindow::frameSwapped, window, [&drawn] { drawn = true; }, Qt::DirectConnection);
    // A window at rest draws nothing by itself; without this request the wait could run to its
    // end.
    window->update();
    const bool done = QTest::qWaitFor([&] { return drawn && !underWay(window); }, timeoutMs);
    // The connection refers to the local `drawn`, so it has to be gone before the function
    // returns.
    QObject::disconnect(swapped);
    return done;
}

// Returns true once no frame or animation step has come for the quiet period and no popup, page
// change or picture is pending; false when the time runs out first.
bool waitUntilStill(QQuickWindow *window, int timeoutMs, bool spinnerAllowed) {
    // Animations advance every 16 ms; three ticks without a frame means none is running.
    constexpr qint64 quietMs = 48;
    QElapsedTimer clock;
    // Started before the connections are made, as the render thread may read it from then on.
    // Activity counts from 0, so even a window that draws nothing takes at least the quiet period
    // to pass.
    clock.start();
    // Marked from the render loop's thread when it has one.
    std::atomic<qint64> lastActivity{0};
    const auto mark = [&lastActivity, &clock] { lastActivity = clock.elapsed(); };
    const auto swapped =
        QObject::connect(window, &QQuickWindow::frameSwapped, window, mark, Qt::DirectConnection);
    // Animation steps count as well as finished frames, so a step whose frame is slow to appear
    // still shows that something moves.
    const auto animated =
        QObject::connect(window, &QQuickWindow::afterAnimating, window, mark, Qt::DirectConnection);
    // While an allowed busy indicator spins, its frames tell nothing; the window is still once what it
    // shows is.
    std::optional<size_t> lastLook;
    qint64 lastChange = 0;
    const bool still = QTest::qWaitFor(
        [&] {
            const qint64 now = clock.elapsed();
            // If the last frame came at 200 ms, a check at 230 finds 30 ms of quiet and waits on,
            // while one at 250 finds 50 and passes.
            qint64 quiet = now - lastActivity;
            // Checked anew each time: once the indicator stops or is hidden, the frames count
            // again.
            if (spinnerAllowed && spinnerInSight(window)) {
                const size_t look = lookOf(window);
                // On the first pass there is no earlier look, which compares as different, so the
                // quiet period begins here and not at the start of the wait.
                if (look != lastLook) {
                    lastLook = look;
                    lastChange = now;
                }
                // Replaces the time since the last frame, which the indicator keeps close to 0. A
                // look that last changed at 300 ms is still from 348 on.
                quiet = now - lastChange;
            }
            // Quiet alone isn't enough: a picture that is still loading may cause no frame until
            // it arrives.
            return quiet >= quietMs && !underWay(window);
        },
        timeoutMs);
    // Both connections use `clock` and `lastActivity`, which end with this function.
    QObject::disconnect(swapped);
    QObject::disconnect(animated);
    return still;
}

// The name has to match exactly. An unknown one ends the program through qFatal(), so callers
// needn't check the result.
UiScene uiSceneNamed(const QString &name, const QList<UiScene> &scenes) {
    for (const auto &scene : scenes)
        if (scene.name == name)
            return scene;
    qFatal("no scene %s", qPrintable(name));
}

namespace {
// Searches depth first and returns the first match, the object itself included. Child items are
// skipped when the item is also their QObject parent, since the loop over the children has
// searched them already.
QObject *findIn(QObject *object, const QString &name) {
    if (object->objectName() == name)
        return object;
    for (auto *child : object->children())
        if (auto *found = findIn(child, name))
            return found;
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (auto *child : item->childItems())
            if (child->parent() != item)
                if (auto *found = findIn(child, name))
                    return found;
    return nullptr;
}
} // namespace

// What the window shows is searched first, so an item on the page wins over an object of the same
// name elsewhere, such as in a popup. The second search starts at the root and covers the rest;
// null means the name isn't there.
QObject *findInScene(const UiSceneRun &run, const QString &name) {
    if (auto *window = qobject_cast<QQuickWindow *>(run.root()))
        if (auto *found = findIn(window->contentItem(), name))
            return found;
    return findIn(run.root(), name);
}

// A null item is ignored, so the result of a search can be passed in directly. The centre is
// mapped to the scene, whose coordinates are the window's: an item of 100 by 40 at (20, 30) is
// clicked at (70, 50). Whatever lies on top at that point gets the click.
void clickCentre(QQuickWindow *window, QQuickItem *item) {
    if (!item)
        return;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}
