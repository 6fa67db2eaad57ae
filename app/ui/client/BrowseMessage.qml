import QtQuick
import QtQuick.Layouts
import Orvane

// A centred icon and text in place of the file list, with "Retry" when a retry action is wanted.
Item {
    id: message
    property string iconName
    property string text
    property bool showRetry: false
    signal retry()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        spacing: 12

        OrvaneIcon {
            name: message.iconName
            size: 64
            color: OrvaneTheme.outline
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            objectName: "messageText"
            text: message.text
            font: OrvaneTheme.bodyLarge
            color: OrvaneTheme.onSurface
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        OrvaneTonalButton {
            objectName: "retryButton"
            visible: message.showRetry
            text: "Retry"
            Layout.alignment: Qt.AlignHCenter
            onClicked: message.retry()
        }
    }
}
