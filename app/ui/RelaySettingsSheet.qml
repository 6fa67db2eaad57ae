import QtQuick
import QtQuick.Controls
import Orvane
import Sendwick

// Reachability of this device over the internet relay: the switch takes effect at once, and while it
// is on the line below tells how the relay connection stands.
OrvaneBottomSheet {
    id: sheet
    required property AppState appState

    function show() { open() }
    function applySettings() {
        if (settings.apply(addressField.text, secretField.text))
            secretField.text = ""
    }

    RelaySettingsModel {
        id: settings
        appState: sheet.appState
    }

    Text {
        width: sheet.availableWidth
        text: "Internet access"
        font: OrvaneTheme.titleLarge
        color: OrvaneTheme.onSurface
        leftPadding: 24
        rightPadding: 24
    }
    Text {
        width: sheet.availableWidth
        text: "Reach your paired devices from anywhere, not just the same Wi-Fi. This goes through a relay server: enter its address, and its secret if it asks for one."
        font: OrvaneTheme.bodyMedium
        color: OrvaneTheme.onSurfaceVariant
        wrapMode: Text.Wrap
        leftPadding: 24
        rightPadding: 24
        topPadding: 8
        bottomPadding: 8
    }
    OrvaneListRow {
        objectName: "internetSwitchRow"
        width: sheet.availableWidth
        leftPadding: 24
        rightPadding: 24
        title: "Share this device over the internet"
        subtitle: "When on, paired devices can reach this one while sharing, even when away from home."
        onClicked: settings.setInternetEnabled(!settings.internetEnabled)
        trailing: Component {
            OrvaneSwitch {
                objectName: "internetSwitch"
                // The row is the one stop for the keyboard: it toggles on Space and Enter.
                focusPolicy: Qt.NoFocus
                checked: settings.internetEnabled
                onToggled: settings.setInternetEnabled(checked)
            }
        }
    }
    Column {
        width: sheet.availableWidth
        leftPadding: 24
        rightPadding: 24
        topPadding: 8
        spacing: 8

        TextField {
            id: addressField
            objectName: "relayAddressField"
            width: parent.width - 48
            placeholderText: "Relay address, e.g. https://relay.example.com"
            text: settings.relayUrl
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            onAccepted: sheet.applySettings()
            onTextEdited: settings.edited()
        }
        TextField {
            id: secretField
            objectName: "relaySecretField"
            width: parent.width - 48
            placeholderText: settings.secretPlaceholder
            echoMode: TextInput.Password
            onAccepted: sheet.applySettings()
            onTextEdited: settings.edited()
        }
        Text {
            objectName: "relayAddressError"
            visible: settings.addressError !== ""
            width: parent.width - 48
            text: settings.addressError
            font: OrvaneTheme.bodySmall
            color: OrvaneTheme.error
            wrapMode: Text.Wrap
        }
        Row {
            objectName: "relaySaved"
            visible: settings.savedText !== ""
            spacing: 8
            OrvaneIcon {
                name: "check_circle"
                size: 18
                color: OrvaneTheme.primary
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "relaySavedText"
                text: settings.savedText
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurface
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Row {
            spacing: 8
            OrvaneFilledButton {
                objectName: "relayApply"
                Component.onCompleted: OrvaneSnackbars.keepClear(this)
                text: "Save"
                onClicked: sheet.applySettings()
            }
            OrvaneTextButton {
                objectName: "relayForgetSecret"
                Component.onCompleted: OrvaneSnackbars.keepClear(this)
                visible: settings.secretSaved
                text: "Forget secret"
                onClicked: settings.forgetSecret()
            }
        }
    }
    RelayStatusLine {
        objectName: "relayStatusLine"
        visible: settings.showStatusLine
        width: sheet.availableWidth
        appState: sheet.appState
        leftPadding: 24
        rightPadding: 24
        topPadding: 8
    }
    Item {
        width: 1
        height: 24
    }
}
