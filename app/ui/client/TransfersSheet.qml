import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick

// Every download running, waiting, paused, failed or recently saved. On a row: Space pauses or resumes
// (retries a failed one), Shift+Space does it for the row's whole batch, Delete cancels, Return retries.
OrvaneBottomSheet {
    id: sheet
    required property AppState appState

    function show() { open() }

    TransfersModel {
        id: transfers
        appState: sheet.appState
    }

    Text {
        width: sheet.availableWidth
        text: "Transfers"
        font: OrvaneTheme.titleLarge
        color: OrvaneTheme.onSurface
        leftPadding: 24
        rightPadding: 24
    }
    Text {
        objectName: "transfersSummary"
        width: sheet.availableWidth
        text: transfers.summary
        font: OrvaneTheme.bodyMedium
        color: OrvaneTheme.onSurfaceVariant
        leftPadding: 24
        rightPadding: 24
        topPadding: 4
        bottomPadding: 8
    }
    Flow {
        width: sheet.availableWidth
        leftPadding: 24
        rightPadding: 24
        bottomPadding: 8
        spacing: 8
        visible: !transfers.empty
        OrvaneTextButton {
            objectName: "pauseAll"
            iconName: "pause"
            text: "Pause all"
            enabled: transfers.unfinished > 0
            onClicked: transfers.pauseAll()
        }
        OrvaneTextButton {
            objectName: "resumeAll"
            iconName: "play_arrow"
            text: "Resume all"
            enabled: transfers.unfinished > 0
            onClicked: transfers.resumeAll()
        }
        OrvaneTextButton {
            objectName: "clearFinished"
            iconName: "clear_all"
            text: "Clear saved"
            onClicked: transfers.clearFinished()
        }
    }
    ListView {
        id: list
        objectName: "transfersList"
        width: sheet.availableWidth
        height: Math.min(contentHeight, 360)
        clip: true
        model: transfers
        keyNavigationEnabled: true
        activeFocusOnTab: true
        delegate: FocusScope {
            id: row
            required property string key
            required property string name
            required property string device
            required property string status
            required property real fraction
            required property bool canPause
            required property bool canResume
            required property bool canRetry
            required property bool canCancel
            required property string batch
            required property int index
            objectName: "transferRow_" + index
            width: ListView.view.width
            height: column.implicitHeight + 16
            activeFocusOnTab: true
            Accessible.role: Accessible.ListItem
            Accessible.name: name + ", " + status
            Keys.onSpacePressed: (event) => {
                if (event.modifiers & Qt.ShiftModifier)
                    transfers.toggleBatch(key)
                else
                    transfers.toggle(key)
            }
            Keys.onDeletePressed: transfers.cancel(key)
            Keys.onReturnPressed: if (canRetry) transfers.retry(key)

            Rectangle {
                anchors.fill: parent
                color: OrvaneTheme.onSurface
                opacity: row.activeFocus ? 0.08 : 0
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 24
                anchors.rightMargin: 16
                spacing: 8
                ColumnLayout {
                    id: column
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: row.name
                        elide: Text.ElideMiddle
                        font: OrvaneTheme.bodyLarge
                        color: OrvaneTheme.onSurface
                        textFormat: Text.PlainText
                    }
                    Text {
                        objectName: "transferStatus"
                        Layout.fillWidth: true
                        text: row.device + " · " + row.status
                        wrapMode: Text.Wrap
                        font: OrvaneTheme.bodyMedium
                        color: OrvaneTheme.onSurfaceVariant
                        textFormat: Text.PlainText
                    }
                    ProgressBar {
                        Layout.fillWidth: true
                        visible: row.canCancel
                        from: 0
                        to: 1
                        value: Math.max(row.fraction, 0)
                        indeterminate: row.fraction < 0
                    }
                }
                OrvaneIconButton {
                    objectName: "pauseTransfer"
                    visible: row.canPause && !row.canResume
                    iconName: "pause"
                    toolTip: "Pause"
                    onClicked: transfers.pause(row.key)
                }
                OrvaneIconButton {
                    objectName: "resumeTransfer"
                    visible: row.canResume
                    iconName: "play_arrow"
                    toolTip: "Resume"
                    onClicked: transfers.resume(row.key)
                }
                OrvaneIconButton {
                    objectName: "retryTransfer"
                    visible: row.canRetry
                    iconName: "refresh"
                    toolTip: "Retry"
                    onClicked: transfers.retry(row.key)
                }
                OrvaneIconButton {
                    objectName: "pauseBatch"
                    visible: row.batch !== "" && row.canPause && !row.canResume
                    iconName: "pause_circle_outline"
                    toolTip: "Pause the batch"
                    onClicked: transfers.pauseBatch(row.batch)
                }
                OrvaneIconButton {
                    objectName: "resumeBatch"
                    visible: row.batch !== "" && (row.canResume || row.canRetry)
                    iconName: "play_circle_outline"
                    toolTip: "Resume the batch"
                    onClicked: transfers.resumeBatch(row.batch)
                }
                OrvaneIconButton {
                    objectName: "cancelTransfer"
                    visible: row.canCancel
                    iconName: "close"
                    toolTip: "Cancel"
                    onClicked: transfers.cancel(row.key)
                }
            }
        }
    }
    Text {
        width: sheet.availableWidth
        visible: transfers.empty
        text: "Downloads from your devices show here."
        font: OrvaneTheme.bodyMedium
        color: OrvaneTheme.onSurfaceVariant
        leftPadding: 24
        rightPadding: 24
        bottomPadding: 24
    }
}
