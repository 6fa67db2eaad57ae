import QtQuick
import QtQuick.Templates as T
import Orvane

// A round button holding one icon, as used for header actions and row actions.
T.AbstractButton {
    id: control
    property string iconName
    property color iconColor: OrvaneTheme.iconColor
    property real iconSize: 24
    property string toolTip

    implicitWidth: 40
    implicitHeight: 40
    hoverEnabled: true
    Accessible.name: toolTip !== "" ? toolTip : iconName

    contentItem: OrvaneIcon {
        name: control.iconName
        size: control.iconSize
        color: control.enabled ? control.iconColor : OrvaneTheme.disabledForeground
    }
    background: Rectangle {
        radius: width / 2
        color: control.iconColor
        opacity: control.down ? 0.16 : control.hovered ? 0.08 : 0
    }
}
