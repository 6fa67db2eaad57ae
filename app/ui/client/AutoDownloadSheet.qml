import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick

// Automatic downloading of one paired device: the switch and the moment from which new files count.
// Nothing is stored until "Save"; closing the sheet otherwise keeps the stored values.
OrvaneBottomSheet {
    id: sheet
    required property AppState appState
    readonly property alias model: settings

    function show(peer) {
        settings.peer = peer
        open()
    }

    function pickSince() {
        datePicker.ask(settings.pickerYear, settings.pickerMonth, settings.pickerDay)
    }

    AutoDownloadSheetModel {
        id: settings
        appState: sheet.appState
        onSaved: if (sheet.opened) sheet.close()
    }

    SinceDatePicker {
        id: datePicker
        model: settings
        onPicked: (year, month, day) => {
            if (sheet.opened)
                timePicker.ask(year, month, day, settings.sinceHour, settings.sinceMinute)
        }
    }
    SinceTimePicker {
        id: timePicker
        onPicked: (year, month, day, hour, minute) => {
            if (sheet.opened)
                settings.pickDateTime(year, month, day, hour, minute)
        }
        onSkipped: (year, month, day) => {
            if (sheet.opened)
                settings.pickDay(year, month, day)
        }
    }

    Text {
        objectName: "autoTitle"
        width: sheet.availableWidth
        text: settings.title
        font: OrvaneTheme.titleLarge
        color: OrvaneTheme.onSurface
        elide: Text.ElideRight
        leftPadding: 24
        rightPadding: 24
    }
    Text {
        width: sheet.availableWidth
        text: "While the app is open, new files are downloaded automatically about 10 seconds after they appear on this device."
        font: OrvaneTheme.bodyMedium
        color: OrvaneTheme.onSurfaceVariant
        wrapMode: Text.Wrap
        leftPadding: 24
        rightPadding: 24
        topPadding: 8
        bottomPadding: 8
    }
    OrvaneListRow {
        objectName: "autoSwitchRow"
        width: sheet.availableWidth
        leftPadding: 24
        rightPadding: 24
        title: "Automatically download new files"
        onClicked: settings.enabled = !settings.enabled
        trailing: Component {
            OrvaneSwitch {
                objectName: "autoSwitch"
                // The row is the one stop for the keyboard: it toggles on Space and Enter.
                focusPolicy: Qt.NoFocus
                checked: settings.enabled
                onToggled: settings.enabled = checked
            }
        }
    }
    OrvaneListRow {
        objectName: "sinceRow"
        width: sheet.availableWidth
        leftPadding: 24
        rightPadding: 16
        enabled: settings.enabled
        interactive: false
        iconName: "schedule"
        title: "Download files added since"
        subtitle: settings.sinceLabel
        trailing: Component {
            Row {
                spacing: 0
                OrvaneTextButton {
                    objectName: "sinceNow"
                    text: "Now"
                    onClicked: settings.setNow()
                }
                OrvaneTextButton {
                    objectName: "sinceChange"
                    text: "Change"
                    onClicked: sheet.pickSince()
                }
            }
        }
    }
    Item {
        width: sheet.availableWidth
        implicitHeight: saveButton.implicitHeight + 24
        OrvaneFilledButton {
            id: saveButton
            objectName: "autoSave"
            Component.onCompleted: OrvaneSnackbars.keepClear(this)
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.top: parent.top
            anchors.topMargin: 8
            text: "Save"
            onClicked: settings.requestSave()
        }
    }
}
