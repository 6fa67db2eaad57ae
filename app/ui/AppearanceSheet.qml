import QtQuick
import Orvane

// Picks one of the four looks. A choice applies at once, so the whole window changes behind the open
// sheet; the sheet has no buttons and closes when dismissed.
OrvaneBottomSheet {
    id: sheet

    function show() { open() }

    Text {
        objectName: "appearanceTitle"
        text: "Appearance"
        font: OrvaneTheme.titleLarge
        color: OrvaneTheme.onSurface
        leftPadding: 24
        rightPadding: 24
        bottomPadding: 8
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
    }

    Repeater {
        model: OrvaneTheme.modeChoices
        OrvaneListRow {
            id: row
            required property var modelData
            readonly property bool chosen: OrvaneThemeService.modeName === modelData.name

            objectName: "mode_" + modelData.name
            width: sheet.availableWidth
            leftPadding: 24
            title: modelData.title
            subtitle: modelData.subtitle
            Accessible.role: Accessible.RadioButton
            Accessible.checked: chosen
            leading: Component {
                OrvaneRadioIndicator { checked: row.chosen }
            }
            onClicked: OrvaneThemeService.choose(modelData.name)
        }
    }

    Item {
        width: 1
        height: 16
    }
}
