import QtQuick
import Orvane
import Sendwick

// How the relay connection stands, as a small icon and a text; RelayStatusModel decides which.
Row {
    id: line
    required property AppState appState
    readonly property alias status: relayStatus

    spacing: 8

    RelayStatusModel {
        id: relayStatus
        appState: line.appState
    }

    OrvaneIcon {
        objectName: "relayStatusIcon"
        name: relayStatus.icon
        size: 18
        anchors.verticalCenter: parent.verticalCenter
        color: relayStatus.tone === RelayTone.Good ? (OrvaneTheme.dark ? "#81C784" : "#2E7D32")
             : relayStatus.tone === RelayTone.Pending ? (OrvaneTheme.dark ? "#FFB74D" : "#EF6C00")
             : relayStatus.tone === RelayTone.Error ? OrvaneTheme.error
             : OrvaneTheme.outline
    }
    Text {
        objectName: "relayStatusText"
        width: line.width - line.leftPadding - line.rightPadding - 26
        wrapMode: Text.Wrap
        text: relayStatus.text
        font: OrvaneTheme.bodyMedium
        color: OrvaneTheme.onSurfaceVariant
        anchors.verticalCenter: parent.verticalCenter
    }
}
