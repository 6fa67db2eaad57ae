import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick

// Asks for the PIN another device shows. "Pair" (or Enter) hands the typed text, without the spaces
// around it, to the pairing flow; the dialog stays open until pairing succeeds, shows a failure under
// the field and selects the digits for retyping. "Cancel" or dismissing ends it.
OrvaneDialog {
    id: dialog
    required property PairingFlow flow
    property var peer: ({})
    signal submitted(var peer, string text)

    function ask(target) {
        peer = target
        field.text = ""
        flow.begin()
        open()
    }

    // Types `text` and presses "Pair" (scenes and tests).
    function tryPin(text) {
        field.text = text
        pair()
    }

    function pair() {
        if (pairButton.enabled)
            dialog.submitted(dialog.peer, flow.pinResult(field.text))
    }

    title: flow.dialogTitle(peer.name !== undefined ? peer.name : "")
    focus: true
    onOpened: field.forceActiveFocus()
    onClosed: flow.cancel()

    Connections {
        target: dialog.flow
        function onPaired() { dialog.close() }
        function onRetype() {
            field.selectAll()
            field.forceActiveFocus()
        }
    }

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
            onAccepted: dialog.pair()
        }
        Text {
            objectName: "pinError"
            visible: text !== ""
            text: dialog.flow.error
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.error
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    actions: [
        OrvaneTextButton {
            objectName: "pinCancel"
            text: "Cancel"
            onClicked: dialog.reject()
        },
        OrvaneFilledButton {
            id: pairButton
            objectName: "pinPair"
            text: dialog.flow.busy ? "Pairing…" : "Pair"
            enabled: !dialog.flow.busy && !dialog.flow.locked
            onClicked: dialog.pair()
        }
    ]
}
