import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick

// Asks for the PIN another device shows. "Pair" (or Enter) hands back the typed text without the
// spaces around it; "Cancel" or dismissing hands back nothing.
OrvaneDialog {
    id: dialog
    required property PairingFlow flow
    property var peer: ({})
    signal submitted(var peer, string text)

    function ask(target) {
        peer = target
        field.text = ""
        open()
    }

    title: flow.dialogTitle(peer.name !== undefined ? peer.name : "")
    focus: true
    onOpened: field.forceActiveFocus()
    onAccepted: dialog.submitted(dialog.peer, flow.pinResult(field.text))

    ColumnLayout {
        width: parent ? parent.width : implicitWidth
        spacing: 16
        Text {
            text: "Enter the 6-digit PIN shown on that device."
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        TextField {
            id: field
            objectName: "pinField"
            Layout.fillWidth: true
            maximumLength: dialog.flow.pinLength
            horizontalAlignment: TextInput.AlignHCenter
            font.pointSize: 24
            font.letterSpacing: 8
            inputMethodHints: Qt.ImhPreferNumbers
            onAccepted: dialog.accept()
        }
    }

    actions: [
        OrvaneTextButton {
            objectName: "pinCancel"
            text: "Cancel"
            onClicked: dialog.reject()
        },
        OrvaneFilledButton {
            objectName: "pinPair"
            text: "Pair"
            onClicked: dialog.accept()
        }
    ]
}
