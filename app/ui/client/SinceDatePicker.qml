import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick

// A month calendar for the auto-download start date. Only the days the sheet's model allows can be
// chosen; "OK" hands back the chosen day, "Cancel" nothing.
OrvaneDialog {
    id: picker
    required property AutoDownloadSheetModel model
    property int year: 2000
    property int month: 1 // 1 to 12
    property int day: 1
    signal picked(int year, int month, int day)

    function ask(y, m, d) {
        year = y
        month = m
        day = d
        open()
    }

    function shiftMonth(by) {
        const {year: y, month: m, day: d} = model.shiftMonth(year, month, day, by)
        year = y
        month = m
        day = d
    }

    objectName: "sinceDatePicker"
    title: "Choose a date"
    onAccepted: picked(year, month, day)

    ColumnLayout {
        width: parent ? parent.width : implicitWidth
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            OrvaneIconButton {
                objectName: "previousMonth"
                iconName: "chevron_left"
                toolTip: "Previous month"
                enabled: picker.model.monthAllowed(picker.month === 1 ? picker.year - 1 : picker.year,
                                                   picker.month === 1 ? 12 : picker.month - 1)
                onClicked: picker.shiftMonth(-1)
            }
            Text {
                objectName: "monthTitle"
                text: picker.model.monthTitle(picker.year, picker.month)
                font: OrvaneTheme.titleSmall
                color: OrvaneTheme.onSurface
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            OrvaneIconButton {
                objectName: "nextMonth"
                iconName: "chevron_right"
                toolTip: "Next month"
                enabled: picker.model.monthAllowed(picker.month === 12 ? picker.year + 1 : picker.year,
                                                   picker.month === 12 ? 1 : picker.month + 1)
                onClicked: picker.shiftMonth(1)
            }
        }

        DayOfWeekRow {
            Layout.fillWidth: true
            locale: grid.locale
            delegate: Text {
                required property string shortName
                required property int index
                objectName: "weekday_" + index
                text: shortName
                font: OrvaneTheme.bodySmall
                color: OrvaneTheme.onSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
            }
        }

        MonthGrid {
            id: grid
            objectName: "monthGrid"
            locale: picker.model.locale
            OrvaneFocusRing { control: grid }
            Layout.fillWidth: true
            year: picker.year
            month: picker.month - 1
            delegate: Rectangle {
                id: cell
                required property var model
                readonly property bool inMonth: model.month === grid.month
                readonly property bool allowed: inMonth && picker.model.dateAllowed(model.year, model.month + 1, model.day)
                readonly property bool chosen: inMonth && model.day === picker.day
                implicitWidth: 36
                implicitHeight: 36
                radius: 18
                color: chosen ? OrvaneTheme.primary : "transparent"
                opacity: inMonth ? 1 : 0
                Text {
                    anchors.centerIn: parent
                    text: cell.model.day
                    font: OrvaneTheme.bodyMedium
                    color: cell.chosen ? OrvaneTheme.onPrimary
                         : cell.allowed ? OrvaneTheme.onSurface : OrvaneTheme.disabledForeground
                }
                TapHandler {
                    enabled: cell.allowed
                    onTapped: picker.day = cell.model.day
                }
            }
        }
    }

    actions: [
        OrvaneTextButton {
            text: "Cancel"
            onClicked: picker.reject()
        },
        OrvaneTextButton {
            objectName: "dateOk"
            text: "OK"
            enabled: picker.model.dateAllowed(picker.year, picker.month, picker.day)
            onClicked: picker.accept()
        }
    ]
}
