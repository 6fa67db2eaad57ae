import QtQuick
import QtQuick.Templates as T
import Orvane

// The ring that shows which control the keyboard is on. It appears only for focus reached by the
// keyboard (Tab, arrows), and goes at the next click, wherever it lands. Put it inside the control's
// background.
Rectangle {
    id: ring
    // The control whose keyboard focus is shown.
    required property Item control
    property real gap: 2
    // Each look's focus colour; white where the control sits on the header's navy band.
    property color ringColor: OrvaneTheme.fieldFocusedBorderColor
    // Whether the control holds focus the keyboard gave it; an item that is no control (a list)
    // sets this itself.
    property bool keyboardFocus: (control as T.Control)?.visualFocus === true
    // The shape it sits in, round or not.
    readonly property Rectangle shape: parent as Rectangle

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -gap
    radius: shape ? Math.max(0, shape.radius + gap) : 0
    color: "transparent"
    border.width: 2
    border.color: ringColor
    visible: keyboardFocus && OrvaneKeyboardFocus.active
    z: 10
}
