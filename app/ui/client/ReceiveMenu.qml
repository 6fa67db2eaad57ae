import QtQuick
import QtQuick.Controls
import Orvane

// The Receive tab's settings menu: one signal per entry.
OrvaneMenu {
    id: menu
    signal internetChosen()
    signal appearanceChosen()
    signal downloadsChosen()
    signal checkUpdatesChosen()

    component Entry: MenuItem {
        id: entry
        // Names the entry for tests and tools.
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
    }

    Entry { value: "internet"; iconName: "public"; text: "Internet access"; onTriggered: menu.internetChosen() }
    Entry { value: "appearance"; iconName: "palette"; text: "Appearance"; onTriggered: menu.appearanceChosen() }
    Entry { value: "downloads"; iconName: "folder"; text: "Download location"; onTriggered: menu.downloadsChosen() }
    MenuSeparator {}
    Entry { value: "checkUpdates"; iconName: "system_update"; text: "Check for updates"; onTriggered: menu.checkUpdatesChosen() }
}
