import QtQuick
import Orvane

// A Material icon drawn from the icon font by its ligature name ("folder_shared", "help_outline", ...).
Text {
    id: icon
    property string name
    property real size: 24

    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    color: OrvaneTheme.iconColor
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
    Accessible.ignored: true
    Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
}
