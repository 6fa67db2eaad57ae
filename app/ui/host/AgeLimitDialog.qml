import QtQuick
import Orvane

// Picks how old a file may be and still be shared. The stored choice carries a check mark.
OrvaneDialog {
    id: dialog
    objectName: "ageLimitDialog"
    title: "Only share recent files"
    // [{days, label, checked}]
    property var choices: []
    signal chosen(int days)
    bottomPadding: 16
    leftPadding: 0
    rightPadding: 0

    Column {
        width: dialog.availableWidth
        Repeater {
            model: dialog.choices
            OrvaneListRow {
                id: choice
                required property var modelData
                objectName: "age_" + modelData.days
                width: parent.width
                leftPadding: 24
                rightPadding: 24
                title: modelData.label
                trailing: Component {
                    OrvaneIcon {
                        name: "check"
                        color: OrvaneTheme.primary
                        opacity: choice.modelData.checked ? 1 : 0
                    }
                }
                onClicked: {
                    dialog.close()
                    dialog.chosen(modelData.days)
                }
            }
        }
    }
}
