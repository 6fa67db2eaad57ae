import QtQuick
import Orvane

// The round mark of a choice among several; filled in the primary colour when chosen.
Rectangle {
    id: mark
    property bool checked: false

    implicitWidth: 20
    implicitHeight: 20
    radius: width / 2
    color: "transparent"
    border.width: 2
    border.color: checked ? OrvaneTheme.primary : OrvaneTheme.onSurfaceVariant
    Behavior on border.color { ColorAnimation { duration: OrvaneTheme.animationDuration } }

    Rectangle {
        anchors.centerIn: parent
        width: 10
        height: 10
        radius: 5
        color: OrvaneTheme.primary
        visible: mark.checked
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
    }
}
