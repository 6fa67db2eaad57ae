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
    property color focusColor: OrvaneTheme.fieldFocusedBorderColor

    implicitWidth: 40
    implicitHeight: 40
    hoverEnabled: true
    Accessible.name: toolTip !== "" ? toolTip : iconName

    contentItem: OrvaneIcon {
        name: control.iconName
        size: control.iconSize
        color: control.enabled ? control.iconColor : OrvaneTheme.disabledForeground
    }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: control.iconColor
            opacity: control.down ? 0.16 : control.hovered || control.visualFocus ? 0.08 : 0
        }
        OrvaneFocusRing {
            control: control
            radius: width / 2
            gap: 0
            ringColor: control.focusColor
        }
    }
}
