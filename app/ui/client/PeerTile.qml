import QtQuick
import QtQuick.Controls
import Orvane
import Sendwick

// One device of the Receive tab. Everything it shows comes from its row of PeerSections. The menu of a
// paired device stays usable when the row itself is drawn disabled (an offline device can be forgotten).
Item {
    id: tile
    required property string peerId
    required property string name
    required property string subtitle
    required property int reach
    required property bool rowEnabled
    required property bool paired
    required property bool notPairedDevice
    required property bool pairingNeeded
    required property string autoMenuLabel
    required property int tapAction
    required property var peer

    signal open(var row)
    signal autoDownloadSettings(var peer)
    signal forget(string peerId)

    objectName: "peer_" + peerId
    implicitHeight: row.implicitHeight

    OrvaneListRow {
        id: row
        objectName: "peerRow"
        anchors.fill: parent
        title: tile.name
        subtitle: tile.subtitle
        subtitleLines: 1
        enabled: tile.rowEnabled
        onClicked: tile.open(tile)

        leading: Component {
            Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: 20
                color: tile.rowEnabled ? OrvaneTheme.secondaryContainer : OrvaneTheme.disabledBackground
                OrvaneIcon {
                    anchors.centerIn: parent
                    name: tile.notPairedDevice ? "warning" : tile.pairingNeeded ? "link_off"
                        : tile.reach === PeerReach.Lan ? "computer" : tile.reach === PeerReach.Relay ? "public" : "cloud_off"
                    color: tile.notPairedDevice ? OrvaneTheme.error
                        : tile.rowEnabled ? OrvaneTheme.onSecondaryContainer : OrvaneTheme.disabledForeground
                }
            }
        }
        // Room for the control laid over the row's end.
        trailing: Component {
            Item {
                implicitWidth: 40
                implicitHeight: 40
                OrvaneIcon {
                    anchors.centerIn: parent
                    visible: !tile.paired
                    name: "chevron_right"
                    color: tile.rowEnabled ? OrvaneTheme.iconColor : OrvaneTheme.disabledForeground
                }
            }
        }
    }

    OrvaneIconButton {
        id: menuButton
        objectName: "peerMenuButton"
        visible: tile.paired
        anchors.right: parent.right
        anchors.rightMargin: row.rightPadding
        anchors.verticalCenter: parent.verticalCenter
        iconName: "more_vert"
        toolTip: "Device options"
        onClicked: peerMenu.popup(menuButton, 0, menuButton.height)
    }

    OrvaneMenu {
        id: peerMenu
        objectName: "peerMenu"
        MenuItem {
            objectName: "autoMenuEntry"
            text: tile.autoMenuLabel
            onTriggered: tile.autoDownloadSettings(tile.peer)
        }
        MenuItem {
            objectName: "forgetMenuEntry"
            text: "Forget device"
            onTriggered: tile.forget(tile.peerId)
        }
    }
}
