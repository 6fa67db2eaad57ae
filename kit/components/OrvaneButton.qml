import QtQuick
import QtQuick.Templates as T
import Orvane

// A push button in one of three kinds: Filled (the main action), Tonal (a secondary action) and
// Text (a low-emphasis action). Colours, shape and label come from the current look.
T.Button {
    id: control
    enum Kind { Filled, Tonal, Text }
    property int kind: OrvaneButton.Filled
    property string iconName
    // Lets a screen colour a text button for a destructive action (for example the error colour).
    property color textColor: OrvaneTheme.textButtonForeground

    readonly property bool outlinedKind: kind !== OrvaneButton.Text
    readonly property color foreground: !enabled ? OrvaneTheme.disabledForeground
        : kind === OrvaneButton.Filled ? OrvaneTheme.filledButtonForeground
        : kind === OrvaneButton.Tonal ? OrvaneTheme.tonalButtonForeground
        : textColor
    readonly property color fill: kind === OrvaneButton.Text ? "transparent"
        : !enabled ? OrvaneTheme.disabledBackground
        : kind === OrvaneButton.Filled ? OrvaneTheme.filledButtonBackground
        : OrvaneTheme.tonalButtonBackground

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    leftPadding: kind === OrvaneButton.Text ? 12 : 24
    rightPadding: kind === OrvaneButton.Text ? 12 : 24
    topPadding: 0
    bottomPadding: 0
    topInset: 4
    bottomInset: 4
    font: kind === OrvaneButton.Text ? OrvaneTheme.textButtonLabel : OrvaneTheme.buttonLabel
    hoverEnabled: true
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    // Centred, however wide the button is made.
    contentItem: Item {
        // From the parts' own sizes: the label's width follows the button's.
        implicitWidth: (labelIcon.visible ? labelIcon.implicitWidth + label.spacing : 0) + labelText.implicitWidth
        implicitHeight: Math.max(labelIcon.implicitHeight, labelText.implicitHeight)
        Row {
            id: label
            objectName: "buttonLabel"
            spacing: 8
            anchors.centerIn: parent
            OrvaneIcon {
                id: labelIcon
                visible: control.iconName !== ""
                name: control.iconName
                size: 18
                color: control.foreground
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: labelText
                text: control.text
                font: control.font
                color: control.foreground
                elide: Text.ElideRight
                width: Math.min(implicitWidth, control.availableWidth - (labelIcon.visible ? labelIcon.width + label.spacing : 0))
                anchors.verticalCenter: parent.verticalCenter
                Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
            }
        }
    }

    background: Rectangle {
        id: fillShape
        implicitWidth: 64
        implicitHeight: OrvaneTheme.buttonHeight
        radius: Math.min(OrvaneTheme.buttonRadius, height / 2)
        color: control.fill
        border.width: control.outlinedKind && control.enabled ? OrvaneTheme.buttonBorderWidth : 0
        border.color: OrvaneTheme.buttonBorderColor
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }

        // Hover and press feedback: the label colour laid over the fill.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.foreground
            opacity: control.down ? 0.12 : control.hovered ? 0.08 : 0
        }

        OrvaneFocusRing { control: control }

        OrvaneShadow {
            anchors.fill: parent
            z: -1
            elevation: control.kind === OrvaneButton.Filled && control.enabled && !control.down ? OrvaneTheme.filledButtonElevation : 0
            radius: parent.radius
        }
    }
}
