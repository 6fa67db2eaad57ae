import QtQuick
import QtQuick.Layouts
import Orvane

// What the Receive tab shows while no other device is known.
Item {
    id: empty
    property string title
    property string text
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
            objectName: "emptyTitle"
            text: empty.title
            font: OrvaneTheme.titleLarge
            color: OrvaneTheme.onSurface
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        Text {
            objectName: "emptyText"
            text: empty.text
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }
}
