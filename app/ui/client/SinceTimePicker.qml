import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane

// Hour and minute for the auto-download start, on a 24-hour clock. "OK" hands back the day with the
// time; "Cancel" hands back the day alone (its start is then midnight).
OrvaneDialog {
    id: picker
    property int year
    property int month
    property int day
    signal picked(int year, int month, int day, int hour, int minute)
    signal skipped(int year, int month, int day)

    function ask(y, m, d, hour, minute) {
        year = y
        month = m
        day = d
        hours.currentIndex = hour
        minutes.currentIndex = minute
        open()
    }

    title: "Choose a time"
    onAccepted: picked(year, month, day, hours.currentIndex, minutes.currentIndex)
    onRejected: skipped(year, month, day)

    component Wheel: Tumbler {
        implicitWidth: 64
        implicitHeight: 160
        visibleItemCount: 5
        delegate: Component {
            Text {
                required property int index
                required property int modelData
                text: String(modelData).padStart(2, "0")
                font: OrvaneTheme.titleMedium
                color: OrvaneTheme.onSurface
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                opacity: 1.0 - Math.abs(Tumbler.displacement) / (Tumbler.tumbler.visibleItemCount / 2)
            }
        }
    }

    RowLayout {
        width: parent ? parent.width : implicitWidth
        Item { Layout.fillWidth: true }
        Wheel {
            id: hours
            objectName: "hours"
            model: 24
        }
        Text {
            text: ":"
            font: OrvaneTheme.titleLarge
            color: OrvaneTheme.onSurface
        }
        Wheel {
            id: minutes
            objectName: "minutes"
            model: 60
        }
        Item { Layout.fillWidth: true }
    }

    actions: [
        OrvaneTextButton {
            text: "Cancel"
            onClicked: picker.reject()
        },
        OrvaneTextButton {
            objectName: "timeOk"
            text: "OK"
            onClicked: picker.accept()
        }
    ]
}
