import QtQuick
import QtQuick.Layouts
import Orvane

// What the Receive tab shows while no other device is known.
Item {
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 12

        OrvaneIcon {
            name: "wifi_find"
            size: 72
            color: OrvaneTheme.outline
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: "Looking for devices…"
            font: OrvaneTheme.titleLarge
            color: OrvaneTheme.onSurface
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        Text {
            text: "Make sure another device is sharing on the same network. Discovered devices will appear here automatically."
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }
}
