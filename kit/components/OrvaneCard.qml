import QtQuick
import QtQuick.Templates as T
import Orvane

// A card: surface, corner radius, border and elevation of the current look around its content.
T.Pane {
    id: control
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    padding: 16

    background: Item {
        OrvaneShadow {
            anchors.fill: parent
            elevation: control.enabled ? OrvaneTheme.cardElevation : 0
            radius: OrvaneTheme.cardRadius
        }
        Rectangle {
            anchors.fill: parent
            color: OrvaneTheme.cardColor
            radius: OrvaneTheme.cardRadius
            border.width: OrvaneTheme.cardBorderWidth
            border.color: OrvaneTheme.cardBorderColor
            Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
            Behavior on border.color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
        }
    }
}
