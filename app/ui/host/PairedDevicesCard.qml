import QtQuick
import QtQuick.Layouts
import Orvane
import Sendwick

// The devices holding access to this one, each with when it paired, when it was last seen and how many
// files it fetched, and "Remove" to take that device's access away (and no other's).
ColumnLayout {
    id: section
    required property HostDashboardModel model
    // "Remove" was pressed for the device `id` called `name`; the dashboard asks first.
    signal removeRequested(string id, string name)
    spacing: 8

    Text {
        text: "Paired devices"
        font: OrvaneTheme.titleMedium
        color: OrvaneTheme.onSurface
        Layout.topMargin: 8
        Layout.fillWidth: true
    }
    OrvaneCard {
        padding: 0
        Layout.fillWidth: true
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 0
            Repeater {
                model: section.model.pairedDevices
                delegate: ColumnLayout {
                    id: row
                    required property var modelData
                    required property int index
                    objectName: "pairedDevice_" + modelData.id
                    spacing: 0
                    Layout.fillWidth: true
                    OrvaneDivider {
                        visible: row.index > 0
                        Layout.fillWidth: true
                    }
                    OrvaneListRow {
                        interactive: false
                        iconName: "devices"
                        title: row.modelData.name
                        subtitle: row.modelData.detail
                        subtitleLines: 2
                        Layout.fillWidth: true
                        trailing: Component {
                            OrvaneTextButton {
                                objectName: "removeDevice_" + row.modelData.id
                                text: "Remove"
                                onClicked: section.removeRequested(row.modelData.id, row.modelData.name)
                            }
                        }
                    }
                }
            }
        }
    }
}
