import QtQuick
import QtQuick.Controls
import Orvane
import Sendwick

// Where received files are saved: the current folder, choosing another, and going back to the
// system's downloads folder while one of one's own is stored.
OrvaneBottomSheet {
    id: sheet
    required property AppState appState

    function show() { open() }

    DownloadSettingsModel {
        id: settings
        appState: sheet.appState
        onCloseRequested: if (sheet.opened) sheet.close()
    }

    // The program's own picker, in the kit's look, opening where downloads go now.
    FolderPicker {
        id: folderPicker
        objectName: "downloadFolderPicker"
        title: "Download location"
        acceptLabel: settings.pickerAcceptLabel
        sharing: false
        onPicked: (path) => settings.folderPathChosen(path)
    }

    Text {
        width: sheet.availableWidth
        text: "Download location"
        font: OrvaneTheme.titleLarge
        color: OrvaneTheme.onSurface
        leftPadding: 24
        rightPadding: 24
    }
    Text {
        objectName: "currentFolder"
        width: sheet.availableWidth
        text: settings.currentText
        font: OrvaneTheme.bodyMedium
        color: OrvaneTheme.onSurfaceVariant
        wrapMode: Text.WrapAnywhere
        leftPadding: 24
        rightPadding: 24
        topPadding: 8
        bottomPadding: 16
    }
    Flow {
        width: sheet.availableWidth
        leftPadding: 24
        rightPadding: 24
        bottomPadding: 24
        spacing: 8
        OrvaneTonalButton {
            objectName: "chooseFolder"
            Component.onCompleted: OrvaneSnackbars.keepClear(this)
            iconName: "folder"
            text: "Choose folder"
            onClicked: folderPicker.openIn(settings.pickerStartFolder)
        }
        OrvaneTextButton {
            objectName: "resetFolder"
            Component.onCompleted: OrvaneSnackbars.keepClear(this)
            visible: settings.canReset
            iconName: "restore"
            text: "Reset to system Downloads"
            onClicked: settings.resetToSystem()
        }
    }
}
