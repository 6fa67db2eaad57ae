import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Orvane
import Sendwick

// One file of the browse page: its picture, name, path and size, and its download status control (a
// tick box while selecting). What each control means comes from BrowseModel.
OrvaneListRow {
    id: tile
    required property string fileId
    required property string fileName
    required property string detail
    required property string typeIcon
    required property bool isVideo
    required property int control
    required property string controlTip
    required property real progress
    required property bool ticked
    required property bool marked
    required property string thumbnail
    property bool selecting: false

    signal tapped(string fileId)
    signal longPressed(string fileId)
    signal toggled(string fileId)
    signal controlPressed(string fileId, Item anchor)
    signal deletePressed(string fileId)

    readonly property color doneColor: OrvaneTheme.dark ? "#81C784" : "#2E7D32"
    readonly property color queuedColor: OrvaneTheme.dark ? "#90CAF9" : "#1565C0"

    objectName: "file_" + fileId
    title: fileName
    subtitle: detail
    subtitleLines: 1
    onClicked: tile.tapped(fileId)
    onPressAndHold: tile.longPressed(fileId)

    // Keyboard (the arrows are the kit row's): Space ticks while selecting, Delete asks to delete on the
    // host.
    Keys.onDeletePressed: tile.deletePressed(fileId)
    Keys.onSpacePressed: (event) => {
        if (tile.selecting)
            tile.toggled(tile.fileId)
        else
            event.accepted = false
    }

    background: Rectangle {
        implicitHeight: 64
        color: tile.marked ? OrvaneTheme.secondaryContainer
             : tile.down ? OrvaneTheme.withAlpha(OrvaneTheme.onSurface, 0.12)
             : tile.hovered ? OrvaneTheme.withAlpha(OrvaneTheme.onSurface, 0.08) : "transparent"
        OrvaneFocusRing {
            control: tile
            gap: -2
        }
    }

    leading: Component {
        FileThumbnail {
            source: tile.thumbnail
            iconName: tile.typeIcon
            video: tile.isVideo
        }
    }

    trailing: Component {
        Item {
            implicitWidth: 40
            implicitHeight: 40

            CheckBox {
                objectName: "selectBox"
                // The row ticks on Space; the box is no second stop for the keyboard.
                focusPolicy: Qt.NoFocus
                anchors.centerIn: parent
                visible: tile.selecting
                checked: tile.ticked
                onToggled: tile.toggled(tile.fileId)
            }

            OrvaneIconButton {
                id: button
                objectName: "statusControl"
                anchors.fill: parent
                visible: !tile.selecting && tile.control !== FileControl.Queued && tile.control !== FileControl.Progress
                iconName: tile.control === FileControl.Retry ? "error"
                        : tile.control === FileControl.Menu ? "check_circle" : "download"
                iconColor: tile.control === FileControl.Retry ? OrvaneTheme.error
                         : tile.control === FileControl.Menu ? tile.doneColor : OrvaneTheme.iconColor
                toolTip: tile.controlTip
                onClicked: tile.controlPressed(tile.fileId, button)
            }
            // Beside the control, on the row's own text: above or below it would cover the neighbouring
            // row's control, the one most likely clicked next.
            ToolTip {
                objectName: "statusTip"
                parent: button
                visible: button.visible && button.hovered && tile.controlTip !== ""
                text: tile.controlTip
                x: -implicitWidth - 8
                y: (button.height - implicitHeight) / 2
            }

            OrvaneIcon {
                id: queuedIcon
                anchors.centerIn: parent
                visible: !tile.selecting && tile.control === FileControl.Queued
                name: "download"
                color: tile.queuedColor
                HoverHandler { id: queuedHover }
            }
            ToolTip {
                parent: queuedIcon
                visible: queuedIcon.visible && queuedHover.hovered && tile.controlTip !== ""
                text: tile.controlTip
                x: -implicitWidth - 8
                y: (queuedIcon.height - implicitHeight) / 2
            }

            BusyIndicator {
                anchors.centerIn: parent
                width: 28
                height: 28
                visible: !tile.selecting && tile.control === FileControl.Progress && tile.progress < 0
                running: visible
            }

            // The share received so far, as an arc.
            Shape {
                objectName: "progressArc"
                anchors.centerIn: parent
                width: 24
                height: 24
                visible: !tile.selecting && tile.control === FileControl.Progress && tile.progress >= 0
                ShapePath {
                    strokeColor: OrvaneTheme.withAlpha(OrvaneTheme.primary, 0.2)
                    strokeWidth: 3
                    fillColor: "transparent"
                    PathAngleArc { centerX: 12; centerY: 12; radiusX: 10; radiusY: 10; startAngle: 0; sweepAngle: 360 }
                }
                ShapePath {
                    strokeColor: OrvaneTheme.primary
                    strokeWidth: 3
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    PathAngleArc {
                        centerX: 12; centerY: 12; radiusX: 10; radiusY: 10
                        startAngle: -90
                        sweepAngle: 360 * Math.min(1, Math.max(0, tile.progress))
                    }
                }
            }
        }
    }
}
