import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane
import Sendwick
import SendwickUpdater

// The two tabs. Both pages are built once and kept alive, so each keeps its state while hidden.
Item {
    id: home
    required property AppState appState
    property int currentIndex: 0
    // The window's routes, where screens opened from a tab are pushed (none outside a StackView).
    readonly property T.StackView routes: StackView.view
    readonly property alias discover: discoverScreen

    HelpSheet { id: helpSheet }
    AppearanceSheet { id: appearanceSheet }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: home.currentIndex

            Item {
                objectName: "sharePage"
                HostDashboard {
                    objectName: "hostDashboard"
                    anchors.fill: parent
                    appState: home.appState
                    stack: home.routes
                    onCheckUpdatesRequested: UpdateService.checkForUpdates(home, OrvaneSnackbars)
                }
            }
            DiscoverScreen {
                id: discoverScreen
                objectName: "receivePage"
                appState: home.appState
                stack: home.StackView.view
                helpSheet: helpSheet
                appearanceSheet: appearanceSheet
                onCheckUpdatesRequested: UpdateService.checkForUpdates(home, OrvaneSnackbars)
            }
        }

        OrvaneNavigationBar {
            objectName: "bottomNavigation"
            Component.onCompleted: OrvaneSnackbars.keepClear(this)
            Layout.fillWidth: true
            currentIndex: home.currentIndex
            destinations: [
                { label: "Share", icon: "folder_open", selectedIcon: "folder_shared" },
                { label: "Receive", icon: "file_download", selectedIcon: "download_for_offline" }
            ]
            onSelected: (index) => home.currentIndex = index
        }
    }
}
