import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane
import Sendwick

// Every file another device downloaded from this one, newest first; the history can be cleared after
// a confirmation.
Item {
    id: screen
    required property AppState appState
    readonly property T.StackView routes: StackView.view

    OrvaneBackShortcut {
        enabled: screen.StackView.index > 0 && screen.StackView.status === StackView.Active
        onActivated: screen.routes.pop()
    }

    ShareHistoryModel {
        id: history
        appState: screen.appState
        onFailed: (message) => OrvaneSnackbars.show(message)
    }

    Rectangle {
        anchors.fill: parent
        color: OrvaneTheme.screenBackground
    }

    OrvaneAppHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Sharing history"
        showBack: true
        canClose: screen.routes !== null
        onBack: screen.routes.pop()
        actions: [
            OrvaneHeaderAction {
                objectName: "clearHistoryButton"
                visible: !history.empty
                iconName: "delete"
                toolTip: "Clear history"
                ToolTip.visible: hovered
                ToolTip.text: toolTip
                onClicked: confirm.open()
            }
        ]
    }

    ColumnLayout {
        objectName: "historyEmpty"
        visible: history.empty
        anchors.centerIn: list
        width: Math.min(parent.width - 48, 420)
        spacing: 12
        OrvaneIcon {
            name: "history"
            size: 64
            color: OrvaneTheme.outline
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: "No files have been shared yet. When a device downloads a file from you, it will be recorded here."
            font: OrvaneTheme.bodyLarge
            color: OrvaneTheme.onSurfaceVariant
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    ListView {
        id: list
        objectName: "historyList"
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        model: history
        ScrollBar.vertical: ScrollBar {}
        delegate: Column {
            id: record
            required property int index
            required property string title
            required property string subtitle
            required property string icon
            width: ListView.view.width
            OrvaneDivider {
                visible: record.index > 0
                width: parent.width
            }
            OrvaneListRow {
                width: parent.width
                interactive: false
                iconName: parent.icon
                title: parent.title
                subtitle: parent.subtitle
                subtitleLines: 1
            }
        }
    }

    OrvaneDialog {
        id: confirm
        objectName: "clearHistoryDialog"
        title: "Clear sharing history?"
        // A box of its own keeps the wrapped text's height from feeding back into the dialog's size.
        Item {
            implicitWidth: 420
            implicitHeight: confirmText.implicitHeight
            Text {
                id: confirmText
                width: 420
                text: "This removes the audit record of files shared with devices. It does not delete any files."
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
        }
        actions: [
            OrvaneTextButton { objectName: "cancelClear"; text: "Cancel"; onClicked: confirm.reject() },
            OrvaneFilledButton { objectName: "confirmClear"; text: "Clear"; onClicked: confirm.accept() }
        ]
        onAccepted: history.clear()
    }
}
