import QtQuick
import Orvane

// A horizontal rule in the divider colour of the current look.
Rectangle {
    implicitWidth: 100
    implicitHeight: OrvaneTheme.dividerThickness
    color: OrvaneTheme.dividerColor
    Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
}
