import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane
import Sendwick

// Ticks subfolders of one shared folder to hide them. Nothing is stored until "Save"; the back button
// discards the ticks.
Item {
    id: screen
    required property AppState appState
    readonly property T.StackView routes: StackView.view
    property string folderPath
    property string folderLabel
    property var initialExclusions: []

    objectName: "exclusionsScreen"

    function close() {
        if (routes)
            routes.pop()
    }

    // The back keys discard the ticks, as the back button does.
    OrvaneBackShortcut {
        enabled: screen.StackView.index > 0 && screen.StackView.status === StackView.Active
        onActivated: screen.close()
    }

    ExclusionsModel {
        id: exclusions
        appState: screen.appState
        folderPath: screen.folderPath
        folderLabel: screen.folderLabel
        initialExclusions: screen.initialExclusions
        onSaved: screen.close()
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
        title: exclusions.title
        showBack: true
        canClose: screen.routes !== null
        onBack: screen.close()
        actions: [
            OrvaneHeaderAction {
                objectName: "exclusionsHelp"
                iconName: "help_outline"
                toolTip: "Help"
                ToolTip.visible: hovered
                ToolTip.text: toolTip
                onClicked: helpSheet.show(HelpTexts.excluding)
            },
            OrvaneTextButton {
                objectName: "saveExclusions"
                text: "Save"
                textColor: "white"
                enabled: exclusions.canSave
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                onClicked: exclusions.save()
            }
        ]
    }

    BusyIndicator {
        objectName: "exclusionsLoading"
        anchors.centerIn: body
        running: exclusions.loading
        visible: running
    }

    Item {
        id: body
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        ColumnLayout {
            objectName: "noSubfolders"
            visible: exclusions.empty
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 420)
            spacing: 12
            OrvaneIcon {
                name: "folder_off"
                size: 64
                color: OrvaneTheme.outline
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: "This folder has no subfolders to exclude."
                font: OrvaneTheme.bodyLarge
                color: OrvaneTheme.onSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        ColumnLayout {
            visible: !exclusions.loading && !exclusions.empty
            anchors.fill: parent
            spacing: 0
            Text {
                text: "Ticked subfolders are hidden from other devices."
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.margins: 16
            }
            ListView {
                objectName: "subfolderList"
                model: exclusions
                clip: true
                Layout.fillWidth: true
                Layout.fillHeight: true
                ScrollBar.vertical: ScrollBar {}
                delegate: ItemDelegate {
                    id: row
                    required property string path
                    required property string name
                    required property int depth
                    required property string subtitle
                    required property bool ticked
                    required property bool rowEnabled
                    objectName: "subdir_" + path
                    width: ListView.view.width
                    enabled: rowEnabled
                    leftPadding: 8
                    topPadding: 2
                    bottomPadding: 2
                    onClicked: exclusions.toggle(path)
                    contentItem: RowLayout {
                        spacing: 4
                        CheckBox {
                            objectName: "exclude_" + row.path
                            checked: row.ticked
                            enabled: row.rowEnabled
                            onClicked: exclusions.toggle(row.path)
                        }
                        ColumnLayout {
                            spacing: 0
                            Layout.fillWidth: true
                            Layout.leftMargin: 16 * row.depth
                            RowLayout {
                                spacing: 6
                                Layout.fillWidth: true
                                OrvaneIcon { name: "folder"; size: 18 }
                                Text {
                                    text: row.name
                                    font: OrvaneTheme.bodyLarge
                                    color: row.rowEnabled ? OrvaneTheme.onSurface : OrvaneTheme.disabledForeground
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    Layout.fillWidth: true
                                }
                            }
                            Text {
                                visible: row.subtitle !== ""
                                text: row.subtitle
                                font: OrvaneTheme.bodySmall
                                color: OrvaneTheme.onSurfaceVariant
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }
        }
    }

    HelpSheet { id: helpSheet }
}
