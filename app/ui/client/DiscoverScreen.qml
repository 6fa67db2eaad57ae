import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane
import Sendwick

// The Receive tab: every other device this one knows of, and the way into pairing, browsing and the
// receiving settings. All rules live in PeerSections and PairingFlow.
Item {
    id: screen
    required property AppState appState
    // The window's page stack, where file lists are pushed.
    property T.StackView stack
    // The home screen's shared sheets.
    property var helpSheet
    property var appearanceSheet
    // The manual update check lives with the update checker.
    signal checkUpdatesRequested()

    readonly property alias sections: peerSections

    function openBrowse(peer) {
        if (stack)
            stack.push(browsePage, { appState: screen.appState, peer: peer })
    }

    function askPin(peer) { pinDialog.ask(peer) }
    function tryPin(text) { pinDialog.tryPin(text) }
    function showAutoDownload(peer) { autoDownloadSheet.show(peer) }
    function showDownloadSettings() { downloadSettingsSheet.show() }
    function showRelaySettings() { relaySettingsSheet.show() }
    function showTransfers() { transfersSheet.show() }

    function openPeer(row) {
        if (row.tapAction === PeerTap.Browse)
            openBrowse(row.peer)
        else if (row.tapAction === PeerTap.Pair)
            screen.askPin(row.peer)
    }

    PeerSections {
        id: peerSections
        appState: screen.appState
    }

    PairingFlow {
        id: pairing
        appState: screen.appState
        sections: peerSections
        messages: OrvaneSnackbars
        pageShown: screen.visible
        onOpenBrowse: (peer) => screen.openBrowse(peer)
    }

    // Files an automatic pass brought: a message whose "Open folder" shows the last of them.
    Connections {
        target: screen.appState
        function onAutoDownloaded(message, lastPath) {
            OrvaneSnackbars.showWithAction(message, "Open folder", () => screen.appState.showInFolder(lastPath))
        }
    }

    // LAN browsing starts once, after the window has drawn its first frame.
    Connections {
        id: firstFrame
        target: screen.Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            peerSections.startDiscovery()
        }
    }

    Component {
        id: browsePage
        BrowseScreen {}
    }

    PinDialog {
        id: pinDialog
        objectName: "pinDialog"
        flow: pairing
        onSubmitted: (peer, text) => pairing.submit(peer, text)
    }

    AutoDownloadSheet {
        id: autoDownloadSheet
        objectName: "autoDownloadSheet"
        appState: screen.appState
    }
    DownloadSettingsSheet {
        id: downloadSettingsSheet
        objectName: "downloadSettingsSheet"
        appState: screen.appState
    }
    TransfersSheet {
        id: transfersSheet
        objectName: "transfersSheet"
        appState: screen.appState
    }
    RelaySettingsSheet {
        id: relaySettingsSheet
        objectName: "relaySettingsSheet"
        appState: screen.appState
    }

    ReceiveMenu {
        id: receiveMenu
        objectName: "receiveMenu"
        onInternetChosen: screen.showRelaySettings()
        onAppearanceChosen: if (screen.appearanceSheet) screen.appearanceSheet.show()
        onDownloadsChosen: screen.showDownloadSettings()
        onCheckUpdatesChosen: screen.checkUpdatesRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvaneAppHeader {
            Layout.fillWidth: true
            title: "Sendwick"
            subtitle: "Receive files from other devices"
            logo: Component { AppLogo {} }
            actions: [
                OrvaneHeaderAction {
                    objectName: "rescanAction"
                    iconName: "refresh"
                    toolTip: "Rescan"
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip
                    onClicked: peerSections.startDiscovery()
                },
                OrvaneHeaderAction {
                    objectName: "transfersAction"
                    iconName: "download"
                    toolTip: "Transfers"
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip
                    onClicked: transfersSheet.show()
                },
                OrvaneHeaderAction {
                    id: settingsAction
                    objectName: "settingsAction"
                    iconName: "more_vert"
                    toolTip: "Settings"
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip
                    onClicked: receiveMenu.popup(settingsAction, 0, settingsAction.height)
                },
                OrvaneHeaderAction {
                    objectName: "helpAction"
                    iconName: "help_outline"
                    toolTip: "Help"
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip
                    onClicked: if (screen.helpSheet) screen.helpSheet.show(HelpTexts.receiving)
                }
            ]
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: list
                objectName: "peerList"
                anchors.fill: parent
                topMargin: 8
                model: peerSections
                visible: !peerSections.empty
                boundsBehavior: Flickable.DragAndOvershootBounds
                ScrollBar.vertical: ScrollBar {}
                header: Text {
                    objectName: "discoveryNotice"
                    width: ListView.view.width
                    visible: text !== ""
                    height: visible ? implicitHeight : 0
                    text: peerSections.discoveryNotice
                    leftPadding: 16
                    rightPadding: 16
                    bottomPadding: 8
                    font: OrvaneTheme.bodyMedium
                    color: OrvaneTheme.error
                    wrapMode: Text.Wrap
                }
                delegate: PeerTile {
                    width: ListView.view.width
                    onOpen: (row) => screen.openPeer(row)
                    onAutoDownloadSettings: (peer) => screen.showAutoDownload(peer)
                    onForget: (peerId) => peerSections.forget(peerId)
                }
                footer: Item {
                    width: 1
                    height: 80
                }
            }

            Flickable {
                anchors.fill: parent
                visible: peerSections.empty
                contentWidth: width
                contentHeight: height + 1
                EmptyPeers {
                    objectName: "emptyPeers"
                    title: peerSections.emptyTitle
                    text: peerSections.emptyText
                    width: parent.width
                    height: parent.height - 1
                }
            }
        }
    }
}
