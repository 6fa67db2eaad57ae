import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick

// Whether this device shares, its name and file count, the two start-up switches and, while sharing,
// the PIN and the address other devices use.
OrvaneCard {
    id: card
    required property HostDashboardModel model
    // For the relay line while internet access is on.
    property AppState appState: model.appState
    // "New PIN" was pressed; the dashboard asks before any paired device loses its pairing.
    signal newPinRequested()
    padding: 16

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            OrvaneIcon {
                name: card.model.hosting ? "wifi_tethering" : "portable_wifi_off"
                color: card.model.hosting ? OrvaneTheme.primary : OrvaneTheme.outline
                size: 28
            }
            Text {
                objectName: "statusLine"
                text: card.model.statusLine
                font: OrvaneTheme.titleMedium
                color: OrvaneTheme.onSurface
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            OrvaneSwitch {
                objectName: "hostingSwitch"
                checked: card.model.hosting
                onToggled: card.model.setHosting(checked)
            }
        }
        Text {
            objectName: "summaryLine"
            text: card.model.summaryLine
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.onSurfaceVariant
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Text {
            objectName: "nextStepLine"
            visible: text !== ""
            text: card.model.nextStepLine
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.onSurface
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text {
            objectName: "discoveryNotice"
            visible: text !== ""
            text: card.model.discoveryNotice
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.error
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RelayStatusLine {
            objectName: "dashboardRelayStatus"
            visible: card.model.showRelayStatus
            appState: card.appState
            Layout.fillWidth: true
        }
        OrvaneSwitch {
            objectName: "autoStartSwitch"
            text: "Start sharing when the app opens"
            checked: card.model.autoStart
            onToggled: card.model.setAutoStart(checked)
            Layout.fillWidth: true
        }
        OrvaneSwitch {
            objectName: "launchOnBootSwitch"
            text: card.model.launchOnBootLabel
            checked: card.model.launchOnBoot
            onToggled: card.model.setLaunchOnBoot(checked)
            Layout.fillWidth: true
        }

        OrvaneDivider {
            visible: card.model.showPin
            Layout.fillWidth: true
        }
        RowLayout {
            objectName: "pinRow"
            visible: card.model.showPin
            spacing: 12
            Layout.fillWidth: true
            OrvaneIcon { name: "pin" }
            Text {
                text: "Pairing PIN"
                font: OrvaneTheme.bodyLarge
                color: OrvaneTheme.onSurface
            }
            TextEdit {
                objectName: "pinText"
                text: card.model.pinText
                readOnly: true
                selectByMouse: true
                font.family: OrvaneTheme.titleLarge.family
                font.pixelSize: 26
                font.weight: Font.Bold
                font.letterSpacing: 4
                color: OrvaneTheme.primary
                selectionColor: OrvaneTheme.primary
                selectedTextColor: OrvaneTheme.onPrimary
                horizontalAlignment: TextEdit.AlignRight
                wrapMode: TextEdit.NoWrap
                // Scaled down rather than wrapped when the card is narrow.
                readonly property real room: Math.max(1, parent.width - 260)
                scale: Math.min(1, room / Math.max(1, implicitWidth))
                transformOrigin: Item.Right
                Layout.fillWidth: true
            }
            OrvaneIconButton {
                objectName: "newPinButton"
                iconName: "refresh"
                toolTip: "New PIN (unpairs devices)"
                ToolTip.visible: hovered
                ToolTip.text: toolTip
                onClicked: card.newPinRequested()
            }
        }
        RowLayout {
            objectName: "addressRow"
            visible: card.model.showAddress
            spacing: 12
            Layout.fillWidth: true
            OrvaneIcon { name: "lan" }
            Text {
                text: "Address"
                font: OrvaneTheme.bodyLarge
                color: OrvaneTheme.onSurface
            }
            TextEdit {
                objectName: "addressText"
                text: card.model.addressText
                readOnly: true
                selectByMouse: true
                font: OrvaneTheme.bodyLarge
                color: OrvaneTheme.onSurface
                selectionColor: OrvaneTheme.primary
                selectedTextColor: OrvaneTheme.onPrimary
                horizontalAlignment: TextEdit.AlignRight
                wrapMode: TextEdit.NoWrap
                readonly property real room: Math.max(1, parent.width - 140)
                scale: Math.min(1, room / Math.max(1, implicitWidth))
                transformOrigin: Item.Right
                Layout.fillWidth: true
                Layout.rightMargin: 8
            }
        }
    }
}
