import QtQuick
import QtQuick.Controls
import Orvane

// The Receive tab's settings menu. `chosen` names the entry: "internet", "appearance", "downloads" or
// "checkUpdates".
OrvaneMenu {
    id: menu
    signal chosen(string entry)

    component Entry: MenuItem {
        id: entry
        property string value
        property string iconName
        objectName: "receiveMenu_" + value
        contentItem: Row {
            spacing: 16
            leftPadding: 4
            OrvaneIcon {
                name: entry.iconName
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: entry.text
                font: OrvaneTheme.bodyLarge
                color: OrvaneTheme.onSurface
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        onTriggered: menu.chosen(value)
    }

    Entry { value: "internet"; iconName: "public"; text: "Internet access" }
    Entry { value: "appearance"; iconName: "palette"; text: "Appearance" }
    Entry { value: "downloads"; iconName: "folder"; text: "Download location" }
    MenuSeparator {}
    Entry { value: "checkUpdates"; iconName: "system_update"; text: "Check for updates" }
}
