import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick

// Chooses a folder to share. The open folder is shared unless a subfolder in it is selected; files are
// listed dimmed so the person sees what the folder holds. Enter opens, Backspace or Alt+Up goes up,
// Esc closes. `picked` carries the folder's absolute path.
OrvaneDialog {
    id: dialog
    objectName: "folderPicker"
    title: "Add folder"
    signal picked(string path)
    property alias model: picker
    // The same picker chooses where downloads go: then it names that, not sharing.
    property string acceptLabel: "Share this folder"
    property bool sharing: true
    leftPadding: 0
    rightPadding: 0
    bottomPadding: 0
    height: Math.min(640, parent ? parent.height - 48 : 640)

    // `lastShared` is the folder shared last, if any: the picker starts next to it.
    function openFrom(lastShared) {
        picker.start(lastShared)
        pathField.text = ""
        open()
        entries.forceActiveFocus()
    }

    // Opens in `folder` itself (the one in use), or at home.
    function openIn(folder) {
        picker.startIn(folder)
        pathField.text = ""
        open()
        entries.forceActiveFocus()
    }

    function share() {
        if (!picker.canShare)
            return
        // A home folder, or one holding hidden folders, is shared only once the person has said yes.
        if (sharing && picker.shareQuestion !== "") {
            question.open()
            return
        }
        finish()
    }
    function finish() {
        const path = picker.target
        question.close()
        close()
        picked(path)
    }

    function goToTyped() {
        if (picker.goTo(pathField.text)) {
            pathField.text = ""
            entries.forceActiveFocus()
        }
    }

    FolderPickerModel { id: picker }

    OrvaneDialog {
        id: question
        objectName: "shareQuestionDialog"
        title: "Share " + picker.targetName + "?"
        parent: dialog.parent
        ColumnLayout {
            width: parent ? parent.width : implicitWidth
            Text {
                objectName: "shareQuestionText"
                text: picker.shareQuestion
                textFormat: Text.PlainText
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.preferredWidth: 420
            }
        }
        actions: [
            OrvaneTextButton {
                objectName: "shareQuestionCancel"
                text: "Cancel"
                onClicked: question.reject()
            },
            OrvaneFilledButton {
                objectName: "shareQuestionConfirm"
                text: "Share anyway"
                onClicked: dialog.finish()
            }
        ]
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        // Where the picker is, with the way up and a field to type a path.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 24
            spacing: 4
            OrvaneIconButton {
                objectName: "folderUpButton"
                iconName: "arrow_upward"
                enabled: picker.canGoUp
                ToolTip.visible: hovered
                ToolTip.text: "Up one folder (Backspace)"
                onClicked: picker.goUp()
            }
            Text {
                objectName: "openFolderText"
                text: picker.folder
                textFormat: Text.PlainText
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurfaceVariant
                elide: Text.ElideMiddle
                Layout.fillWidth: true
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 8
            TextField {
                id: pathField
                objectName: "folderPathField"
                placeholderText: "Type a folder's path"
                selectByMouse: true
                Layout.fillWidth: true
                onTextEdited: picker.clearPathError()
                onAccepted: dialog.goToTyped()
                Keys.onEscapePressed: dialog.reject()
            }
            OrvaneTextButton {
                objectName: "folderGoButton"
                text: "Go"
                enabled: pathField.text.trim() !== ""
                onClicked: dialog.goToTyped()
            }
        }
        Text {
            objectName: "folderPathError"
            visible: picker.pathError !== ""
            text: picker.pathError
            textFormat: Text.PlainText
            font: OrvaneTheme.bodySmall
            color: OrvaneTheme.error
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
        }

        OrvaneDivider { Layout.fillWidth: true }

        ListView {
            id: entries
            objectName: "folderEntries"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            clip: true
            focus: true
            // Tab comes back to the list after the path field and the buttons.
            activeFocusOnTab: true
            model: picker
            currentIndex: picker.selectedRow
            keyNavigationEnabled: false
            ScrollBar.vertical: ScrollBar {}

            Keys.onUpPressed: picker.moveSelection(-1)
            Keys.onDownPressed: picker.moveSelection(1)
            Keys.onReturnPressed: picker.selectedRow >= 0 ? picker.activate(picker.selectedRow) : dialog.share()
            Keys.onEnterPressed: picker.selectedRow >= 0 ? picker.activate(picker.selectedRow) : dialog.share()
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Backspace || (event.key === Qt.Key_Up && (event.modifiers & Qt.AltModifier))) {
                    picker.goUp()
                    event.accepted = true
                }
            }
            Keys.onEscapePressed: dialog.reject()

            OrvaneFocusRing {
                control: entries
                keyboardFocus: entries.activeFocus
                gap: -2
                parent: entries
            }

            delegate: Rectangle {
                id: row
                required property int index
                required property string name
                required property bool isFolder
                objectName: "entry_" + name
                width: entries.width
                height: 44
                readonly property bool selected: index === picker.selectedRow
                color: selected ? OrvaneTheme.secondaryContainer
                     : hover.hovered && isFolder ? OrvaneTheme.withAlpha(OrvaneTheme.onSurface, 0.06)
                     : "transparent"
                opacity: isFolder ? 1 : 0.5

                HoverHandler { id: hover; enabled: row.isFolder }
                TapHandler {
                    enabled: row.isFolder
                    onTapped: { picker.select(row.index); entries.forceActiveFocus() }
                    onDoubleTapped: picker.activate(row.index)
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 24
                    anchors.rightMargin: 24
                    spacing: 16
                    OrvaneIcon {
                        name: row.isFolder ? "folder" : "description"
                        size: 20
                        color: row.selected ? OrvaneTheme.onSecondaryContainer
                             : row.isFolder ? OrvaneTheme.primary : OrvaneTheme.onSurfaceVariant
                    }
                    Text {
                        text: row.name
                        textFormat: Text.PlainText
                        font: OrvaneTheme.bodyLarge
                        color: row.selected ? OrvaneTheme.onSecondaryContainer : OrvaneTheme.onSurface
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    OrvaneIcon {
                        visible: row.isFolder
                        name: "chevron_right"
                        size: 20
                        color: OrvaneTheme.onSurfaceVariant
                    }
                }
            }

            footer: Text {
                visible: text !== ""
                width: entries.width
                text: picker.moreText
                font: OrvaneTheme.bodySmall
                color: OrvaneTheme.onSurfaceVariant
                leftPadding: 24
                topPadding: 8
                bottomPadding: 8
            }

            Text {
                objectName: "folderEmptyText"
                anchors.centerIn: parent
                visible: picker.emptyText !== ""
                text: picker.emptyText
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurfaceVariant
            }
        }

        OrvaneDivider { Layout.fillWidth: true }

        // Which folder the button shares, always in sight.
        Text {
            objectName: "folderTargetText"
            text: !picker.canShare ? ""
                : dialog.sharing ? "Shares " + picker.targetName + " and everything in it"
                : "Saves received files in " + picker.targetName
            textFormat: Text.PlainText
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.onSurfaceVariant
            elide: Text.ElideMiddle
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
        }
    }

    actions: [
        OrvaneTextButton { objectName: "folderCancelButton"; text: "Cancel"; onClicked: dialog.reject() },
        OrvaneFilledButton {
            objectName: "shareFolderButton"
            text: dialog.acceptLabel
            enabled: picker.canShare
            onClicked: dialog.share()
        }
    ]
}
