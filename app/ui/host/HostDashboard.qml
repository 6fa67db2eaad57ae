import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane
import Sendwick

// The Share tab: the status card, the start-up switches and the shared folders, with the header's
// rescan, settings menu and help. Everything shown comes from the application state through the model.
Item {
    id: dashboard
    required property AppState appState
    // Where the history and exclusion screens are pushed; none when the dashboard stands alone.
    property T.StackView stack: null
    // The update check lives with the window, which owns the update service.
    signal checkUpdatesRequested()

    HostDashboardModel {
        id: dash
        appState: dashboard.appState
        onFailed: (message) => OrvaneSnackbars.show(message)
        messages: OrvaneSnackbars
    }
    // Pairings and downloads by other devices, as they happen.
    Connections {
        target: dashboard.appState
        function onHostActivity(message) { OrvaneSnackbars.show(message) }
    }
    HostFolderListModel {
        id: folders
        appState: dashboard.appState
    }

    // `item` is a settings menu entry, a HostMenu value.
    function menuChosen(item) {
        switch (item) {
        case HostMenu.History:
            if (stack)
                stack.push(historyScreen)
            break
        case HostMenu.MaxAge:
            ageDialog.open()
            break
        case HostMenu.Internet:
            relaySheet.show()
            break
        case HostMenu.Appearance:
            appearanceSheet.show()
            break
        case HostMenu.DeviceName:
            nameDialog.openWith(dash.deviceName)
            break
        case HostMenu.CheckUpdates:
            checkUpdatesRequested()
            break
        }
    }

    function openSettingsMenu() { settingsMenu.open() }
    function askNewPin() { newPinDialog.open() }
    function askRemoveDevice(id, name) {
        removeDeviceDialog.deviceId = id
        removeDeviceDialog.deviceName = name
        removeDeviceDialog.open()
    }

    // Opens the folder picker beside `lastShared` (by default the folder shared last).
    function openFolderPicker(lastShared) {
        folderPicker.openFrom(lastShared === undefined ? dash.lastFolderPath : lastShared)
    }
    function shareFolder(path) { dash.addFolder(path) }

    // Opens the tile of the folder at `row` (used by the screenshot scenes).
    function expandTile(row) {
        list.positionViewAtIndex(row, ListView.Beginning)
        const tile = list.itemAtIndex(row)
        if (tile)
            tile.expanded = true
    }

    OrvaneAppHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Sendwick"
        subtitle: "Share files across your devices"
        logo: Component { AppLogo {} }
        actions: [
            OrvaneHeaderAction {
                objectName: "rescanButton"
                iconName: "refresh"
                toolTip: "Rescan folders and network"
                ToolTip.visible: hovered
                ToolTip.text: toolTip
                onClicked: dash.refresh()
            },
            OrvaneHeaderAction {
                id: menuButton
                objectName: "settingsButton"
                iconName: "more_vert"
                toolTip: "Settings"
                ToolTip.visible: hovered && !settingsMenu.visible
                ToolTip.text: toolTip
                onClicked: settingsMenu.open()
                OrvaneMenu {
                    id: settingsMenu
                    objectName: "settingsMenu"
                    y: menuButton.height
                    Instantiator {
                        model: dash.menuItems
                        delegate: MenuItem {
                            id: entry
                            required property var modelData
                            objectName: "menu_" + modelData.key
                            text: modelData.label
                            contentItem: Row {
                                spacing: 12
                                OrvaneIcon { name: entry.modelData.icon; size: 20; anchors.verticalCenter: parent.verticalCenter }
                                Text {
                                    text: entry.modelData.label
                                    font: OrvaneTheme.bodyLarge
                                    color: OrvaneTheme.onSurface
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                            // The update check stands apart from the settings above it.
                            Rectangle {
                                visible: entry.modelData.dividerBefore
                                anchors.top: parent.top
                                width: parent.width
                                height: OrvaneTheme.dividerThickness
                                color: OrvaneTheme.dividerColor
                            }
                            onTriggered: dashboard.menuChosen(modelData.item)
                        }
                        onObjectAdded: (index, object) => settingsMenu.insertItem(index, object)
                        onObjectRemoved: (index, object) => settingsMenu.removeItem(object)
                    }
                }
            },
            OrvaneHeaderAction {
                objectName: "helpButton"
                iconName: "help_outline"
                toolTip: "Help"
                ToolTip.visible: hovered
                ToolTip.text: toolTip
                onClicked: helpSheet.show(HelpTexts.sharing)
            }
        ]
    }

    ListView {
        id: list
        objectName: "folderList"
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        // Scrollable even when short.
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds
        // Every folder's tile is made, not just those in sight: there are few, and Tab must reach each
        // (it can only go to rows that exist; the keyboard's control is then scrolled into view).
        cacheBuffer: 100000
        spacing: 8
        leftMargin: 16
        rightMargin: 16
        model: folders
        // No highlight is drawn, but the view's invisible one would still glide after the current tile
        // for seconds whenever that tile grows, keeping the window animating while nothing moves.
        highlightMoveDuration: 0
        highlightResizeDuration: 0
        ScrollBar.vertical: ScrollBar {}

        header: ColumnLayout {
            width: list.width - list.leftMargin - list.rightMargin
            spacing: 12
            Item { Layout.preferredHeight: 4 }
            StatusCard {
                objectName: "statusCard"
                model: dash
                Layout.fillWidth: true
                onNewPinRequested: dashboard.askNewPin()
            }
            PairedDevicesCard {
                objectName: "pairedDevices"
                visible: dash.pairedDevices.length > 0
                model: dash
                Layout.fillWidth: true
                onRemoveRequested: (id, name) => dashboard.askRemoveDevice(id, name)
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Text {
                    text: "Monitored folders"
                    font: OrvaneTheme.titleMedium
                    color: OrvaneTheme.onSurface
                    Layout.fillWidth: true
                }
                OrvaneTonalButton {
                    objectName: "addFolderButton"
                    text: "Add folder"
                    iconName: "add"
                    onClicked: dashboard.openFolderPicker()
                }
            }
            EmptyFolders {
                objectName: "emptyFolders"
                visible: folders.count === 0
                Layout.fillWidth: true
            }
            Item { Layout.preferredHeight: 0 }
        }

        delegate: FolderTile {
            required property int index
            width: list.width - list.leftMargin - list.rightMargin
            appState: dashboard.appState
            onExcludeRequested: {
                if (dashboard.stack)
                    dashboard.stack.push(exclusionsScreen, { folderPath: path, folderLabel: label,
                                                             initialExclusions: excludedSubdirs })
            }
            onStopRequested: dash.removeFolder(path)
        }

        footer: Item { width: 1; height: 24 }
    }

    FolderPicker {
        id: folderPicker
        onPicked: (path) => dashboard.shareFolder(path)
    }

    DeviceNameDialog {
        id: nameDialog
        objectName: "deviceNameDialog"
        onSaved: (name) => dash.saveDeviceName(name)
    }

    OrvaneDialog {
        id: newPinDialog
        objectName: "newPinDialog"
        title: "Make a new PIN?"
        ColumnLayout {
            width: parent ? parent.width : implicitWidth
            Text {
                objectName: "newPinWarning"
                text: dash.newPinWarning
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        actions: [
            OrvaneTextButton {
                objectName: "newPinCancel"
                text: "Cancel"
                onClicked: newPinDialog.reject()
            },
            OrvaneFilledButton {
                objectName: "newPinConfirm"
                text: "New PIN"
                onClicked: {
                    newPinDialog.close()
                    dash.regeneratePin()
                }
            }
        ]
    }

    OrvaneDialog {
        id: removeDeviceDialog
        objectName: "removeDeviceDialog"
        property string deviceId
        property string deviceName
        title: "Remove " + deviceName + "?"
        ColumnLayout {
            width: parent ? parent.width : implicitWidth
            Text {
                text: "It can no longer see or fetch files from this device until it pairs again with the PIN. Other paired devices keep their access."
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.preferredWidth: 420
            }
        }
        actions: [
            OrvaneTextButton {
                objectName: "removeDeviceCancel"
                text: "Cancel"
                onClicked: removeDeviceDialog.reject()
            },
            OrvaneFilledButton {
                objectName: "removeDeviceConfirm"
                text: "Remove"
                onClicked: {
                    removeDeviceDialog.close()
                    dash.removeDevice(removeDeviceDialog.deviceId)
                }
            }
        ]
    }

    AgeLimitDialog {
        id: ageDialog
        objectName: "ageLimitDialog"
        choices: dash.ageChoices
        onChosen: (days) => dash.chooseMaxAge(days)
    }

    HelpSheet { id: helpSheet }
    AppearanceSheet { id: appearanceSheet; objectName: "appearanceSheet" }
    RelaySettingsSheet {
        id: relaySheet
        objectName: "relaySettingsSheet"
        appState: dashboard.appState
    }

    Component {
        id: historyScreen
        ShareHistoryScreen { objectName: "shareHistoryScreen"; appState: dashboard.appState }
    }
    Component {
        id: exclusionsScreen
        ExclusionsScreen { appState: dashboard.appState }
    }
}
