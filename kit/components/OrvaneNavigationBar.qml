import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane

// A bottom navigation bar. Each destination is {label, icon, selectedIcon}; the selected one shows its
// selected icon on the indicator of the current look.
Rectangle {
    id: bar
    property var destinations: []
    property int currentIndex: 0
    signal selected(int index)

    implicitHeight: OrvaneTheme.material3 ? 80 : 56
    color: OrvaneTheme.navigationBackground
    Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }

    OrvaneDivider {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Repeater {
            model: bar.destinations
            T.AbstractButton {
                id: destination
                required property var modelData
                required property int index
                readonly property bool current: bar.currentIndex === index
                readonly property color tint: current ? OrvaneTheme.navigationSelected : OrvaneTheme.navigationUnselected

                objectName: "destination_" + modelData.label
                text: modelData.label
                hoverEnabled: true
                Layout.fillWidth: true
                Layout.fillHeight: true
                Accessible.role: Accessible.PageTab
                focusPolicy: Qt.StrongFocus
                onClicked: bar.selected(index)
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Keys.onLeftPressed: if (index > 0) bar.selected(index - 1)
                Keys.onRightPressed: if (index + 1 < bar.destinations.length) bar.selected(index + 1)

                contentItem: Item {
                    Column {
                        anchors.centerIn: parent
                        spacing: 4
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 64
                            height: 32
                            radius: 16
                            color: destination.current ? OrvaneTheme.navigationIndicator
                                 : destination.hovered ? OrvaneTheme.withAlpha(OrvaneTheme.onSurface, 0.08)
                                 : "transparent"
                            Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
                            OrvaneFocusRing { control: destination }
                            OrvaneIcon {
                                anchors.centerIn: parent
                                name: destination.current ? destination.modelData.selectedIcon : destination.modelData.icon
                                color: destination.tint
                            }
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: destination.modelData.label
                            font.family: OrvaneTheme.labelLarge.family
                            font.pixelSize: 12
                            font.weight: destination.current ? Font.Bold : Font.Medium
                            color: destination.current ? OrvaneTheme.onSurface : OrvaneTheme.navigationUnselected
                            Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
                        }
                    }
                }
            }
        }
    }
}
