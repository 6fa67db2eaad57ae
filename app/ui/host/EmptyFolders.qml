import QtQuick
import QtQuick.Layouts
import Orvane

// Shown in place of the folder tiles while nothing is shared.
ColumnLayout {
    spacing: 8
    OrvaneIcon {
        name: "folder_off"
        size: 64
        color: OrvaneTheme.outline
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 32
    }
    Text {
        text: "No folders shared yet"
        font: OrvaneTheme.titleMedium
        color: OrvaneTheme.onSurface
        Layout.alignment: Qt.AlignHCenter
    }
    Text {
        text: "Add a folder to share its files with your other devices."
        font: OrvaneTheme.bodyMedium
        color: OrvaneTheme.onSurfaceVariant
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.bottomMargin: 32
    }
}
