import QtQuick
import QtQuick.Controls
import Orvane

// Asks for the name other devices see. `saved` carries the text as typed; the model trims it and
// ignores blanks.
OrvaneDialog {
    id: dialog
    objectName: "deviceNameDialog"
    title: "Device name"
    signal saved(string name)

    function openWith(current) {
        field.text = current
        open()
        field.forceActiveFocus()
    }

    TextField {
        id: field
        objectName: "deviceNameField"
        width: parent ? parent.width : implicitWidth
        placeholderText: "e.g. Dana's Laptop"
        selectByMouse: true
        onAccepted: dialog.save()
    }

    function save() {
        const text = field.text
        close()
        saved(text)
    }

    actions: [
        OrvaneTextButton { text: "Cancel"; onClicked: dialog.reject() },
        OrvaneFilledButton { objectName: "saveNameButton"; text: "Save"; onClicked: dialog.save() }
    ]
}
