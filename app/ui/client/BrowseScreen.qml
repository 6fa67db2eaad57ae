import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick

// The files one paired device shares, pushed over the home screen. All state and every rule live in
// BrowseModel; this page draws it and passes the user's actions on.
Item {
    id: page
    required property AppState appState
    required property var peer
    readonly property alias model: browse

    objectName: "browseScreen"

    function back() {
        if (StackView.view)
            StackView.view.pop()
    }

    function openPreview(fileId) {
        if (StackView.view)
            StackView.view.push(previewPage, { model: browse, fileId: fileId })
    }

    function openSortMenu() { sortMenu.popup(sortAction, 0, sortAction.height) }

    // Puts the keyboard on the first file, as Down from the search field does.
    function focusFirstFile() {
        if (files.count === 0)
            return
        files.currentIndex = 0
        files.positionViewAtBeginning()
        if (files.currentItem)
            files.currentItem.forceActiveFocus(Qt.TabFocusReason)
    }

    function pressControl(fileId, anchor) {
        if (browse.pressControl(fileId) === BrowseReply.FileMenu) {
            fileMenu.fileId = fileId
            fileMenu.entries = browse.fileMenu(fileId)
            fileMenu.popup(anchor, 0, anchor.height)
        }
    }

    BrowseModel {
        id: browse
        appState: page.appState
        messages: OrvaneSnackbars
        peer: page.peer
        Component.onCompleted: reload()
        onDeleteConfirmationRequested: (fileId, title, text) => deleteDialog.ask(fileId, title, text)
    }

    // Set by the search field once the header has built it.
    property TextField searchField: null

    Shortcut {
        sequences: [StandardKey.Find]
        enabled: page.visible && !browse.selecting && page.searchField !== null
        onActivated: {
            page.searchField.forceActiveFocus(Qt.ShortcutFocusReason)
            page.searchField.selectAll()
        }
    }
    // The back keys leave the page; while ticking files they end the selection first.
    OrvaneBackShortcut {
        enabled: page.StackView.index > 0 && page.StackView.status === StackView.Active
        onActivated: browse.selecting ? browse.cancelSelection() : page.back()
    }
    Shortcut {
        sequences: [StandardKey.Refresh]
        enabled: page.visible
        onActivated: browse.reload()
    }

    // Results that arrive once the page has left the stack change nothing.
    StackView.onRemoved: browse.close()
    Component.onDestruction: browse.close()

    HelpSheet { id: helpSheet }

    Component {
        id: previewPage
        ImagePreview {}
    }

    OrvaneMenu {
        id: sortMenu
        objectName: "sortMenu"
        Repeater {
            model: browse.sortOptions
            MenuItem {
                id: sortEntry
                required property var modelData
                objectName: "sort_" + modelData.value
                text: modelData.label
                checkable: true
                checked: browse.sortIndex === modelData.value
                // One order among three: a round mark, not a tick box.
                indicator: OrvaneRadioIndicator {
                    objectName: "sortMark"
                    x: sortEntry.leftPadding
                    y: sortEntry.topPadding + (sortEntry.availableHeight - height) / 2
                    checked: sortEntry.checked
                }
                onTriggered: {
                    browse.sortIndex = modelData.value
                    // Clicking toggled the entry; the order decides what is marked.
                    checked = Qt.binding(() => browse.sortIndex === modelData.value)
                }
            }
        }
    }

    OrvaneMenu {
        id: fileMenu
        objectName: "fileMenu"
        property string fileId
        property var entries: []
        Repeater {
            model: fileMenu.entries
            MenuItem {
                required property var modelData
                objectName: "fileMenu_" + modelData.value
                text: modelData.label
                onTriggered: browse.chooseFromMenu(fileMenu.fileId, modelData.value)
            }
        }
    }

    OrvaneDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        property string fileId
        property string text

        function ask(id, heading, body) {
            fileId = id
            title = heading
            text = body
            open()
        }

        onAccepted: browse.confirmDelete(fileId)

        Text {
            width: parent ? parent.width : implicitWidth
            text: deleteDialog.text
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        actions: [
            OrvaneTextButton {
                text: "Cancel"
                onClicked: deleteDialog.reject()
            },
            OrvaneButton {
                id: deleteButton
                objectName: "confirmDelete"
                kind: OrvaneButton.Filled
                text: "Delete"
                contentItem: Text {
                    text: deleteButton.text
                    font: deleteButton.font
                    color: OrvaneTheme.onError
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 64
                    implicitHeight: OrvaneTheme.buttonHeight
                    radius: Math.min(OrvaneTheme.buttonRadius, height / 2)
                    color: OrvaneTheme.error
                    opacity: deleteButton.down ? 0.85 : 1
                    // The keyboard's ring, on the button Enter presses.
                    OrvaneFocusRing { control: deleteButton }
                }
                onClicked: deleteDialog.accept()
            }
        ]
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvaneAppHeader {
            objectName: "browseHeader"
            visible: !browse.selecting
            Layout.fillWidth: true
            title: browse.title
            showBack: true
            canClose: true
            onBack: page.back()
            bottomContent: Component {
                Item {
                    implicitHeight: 56
                    TextField {
                        id: search
                        objectName: "searchField"
                        anchors.fill: parent
                        anchors.leftMargin: 16
                        anchors.rightMargin: 16
                        anchors.bottomMargin: 8
                        placeholderText: "Search files"
                        leftPadding: 44
                        color: "white"
                        placeholderTextColor: Qt.rgba(1, 1, 1, 0.7)
                        selectByMouse: true
                        Component.onCompleted: page.searchField = search
                        ToolTip.visible: hovered && !activeFocus
                        ToolTip.text: "Search files (Ctrl+F)"
                        // Down from the field goes to the first file.
                        Keys.onDownPressed: page.focusFirstFile()
                        text: browse.searchText
                        onTextEdited: browse.searchText = text
                        background: Rectangle {
                            radius: 24
                            color: Qt.rgba(1, 1, 1, 0.14)
                        }
                        OrvaneIcon {
                            anchors.left: parent.left
                            anchors.leftMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            name: "search"
                            color: "white"
                        }
                    }
                }
            }
            actions: [
                OrvaneHeaderAction {
                    id: sortAction
                    objectName: "sortAction"
                    iconName: "sort"
                    toolTip: "Sort"
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip
                    onClicked: page.openSortMenu()
                },
                OrvaneHeaderAction {
                    objectName: "selectAction"
                    iconName: "checklist"
                    toolTip: "Select"
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip
                    onClicked: browse.startSelecting()
                },
                OrvaneHeaderAction {
                    objectName: "helpAction"
                    iconName: "help_outline"
                    toolTip: "Help"
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip
                    onClicked: helpSheet.show(HelpTexts.browsing)
                },
                OrvaneHeaderAction {
                    objectName: "refreshAction"
                    iconName: "refresh"
                    toolTip: "Refresh (F5)"
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip
                    onClicked: browse.reload()
                }
            ]
        }

        OrvaneAppHeader {
            objectName: "selectionHeader"
            visible: browse.selecting
            Layout.fillWidth: true
            title: browse.selectionTitle
            actions: [
                OrvaneTextButton {
                    objectName: "selectAll"
                    text: "Select all"
                    textColor: "white"
                    onClicked: browse.selectAll()
                },
                OrvaneTextButton {
                    objectName: "cancelSelection"
                    text: "Cancel"
                    textColor: "white"
                    onClicked: browse.cancelSelection()
                }
            ]
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BrowseMessage {
                objectName: "errorMessage"
                anchors.fill: parent
                visible: browse.body === BrowseBody.Error
                iconName: browse.notPairedDevice ? "warning" : "error_outline"
                text: browse.errorText
                showRetry: browse.retryHelps
                onRetry: browse.reload()
            }
            BusyIndicator {
                objectName: "loadingSpinner"
                anchors.centerIn: parent
                visible: browse.body === BrowseBody.Loading
                running: visible
            }
            BrowseMessage {
                objectName: "emptyMessage"
                anchors.fill: parent
                visible: browse.body === BrowseBody.Empty
                iconName: "folder_open"
                text: browse.emptyText
            }
            ListView {
                id: files
                objectName: "fileList"
                anchors.fill: parent
                visible: browse.body === BrowseBody.List
                model: browse
                clip: true
                reuseItems: true
                ScrollBar.vertical: ScrollBar {}
                delegate: FileTile {
                    width: ListView.view.width
                    selecting: browse.selecting
                    onTapped: (fileId) => {
                        if (browse.tap(fileId) === BrowseReply.Preview)
                            page.openPreview(fileId)
                    }
                    onLongPressed: (fileId) => browse.longPress(fileId)
                    onToggled: (fileId) => browse.toggle(fileId)
                    onControlPressed: (fileId, anchor) => page.pressControl(fileId, anchor)
                    onDeletePressed: (fileId) => browse.deleteKey(fileId)
                }
            }
        }

        Rectangle {
            objectName: "selectionBar"
            visible: browse.selecting
            Layout.fillWidth: true
            implicitHeight: 72
            color: OrvaneTheme.surfaceContainer
            OrvaneFilledButton {
                objectName: "downloadSelected"
                Component.onCompleted: OrvaneSnackbars.keepClear(this)
                anchors.centerIn: parent
                width: Math.min(parent.width - 32, 420)
                iconName: "download"
                text: browse.downloadSelectedLabel
                enabled: browse.selectedCount > 0
                onClicked: browse.downloadSelection()
            }
        }
    }
}
