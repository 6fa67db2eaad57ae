import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sendwick

// The two tabs. Both pages are built once and kept alive, so each keeps its state while hidden.
Item {
    id: home
    required property AppState appState
    property int currentIndex: 0

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: home.currentIndex

            Item {
                objectName: "sharePage"
                Label { anchors.centerIn: parent; text: "Share" }
            }
            Item {
                objectName: "receivePage"
                Label { anchors.centerIn: parent; text: "Receive" }
            }
        }

        TabBar {
            id: nav
            objectName: "bottomNavigation"
            Layout.fillWidth: true
            position: TabBar.Footer
            currentIndex: home.currentIndex
            onCurrentIndexChanged: home.currentIndex = currentIndex

            Repeater {
                model: [
                    { label: "Share", icon: "folder_shared" },
                    { label: "Receive", icon: "download" }
                ]
                TabButton {
                    required property var modelData
                    required property int index
                    implicitHeight: 64
                    contentItem: Column {
                        spacing: 2
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            font.family: "Material Icons"
                            font.pixelSize: 24
                            text: modelData.icon
                            color: nav.currentIndex === index ? palette.highlight : palette.buttonText
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.label
                            color: nav.currentIndex === index ? palette.highlight : palette.buttonText
                        }
                    }
                }
            }
        }
    }
}
