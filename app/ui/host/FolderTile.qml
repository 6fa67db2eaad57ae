import QtQuick
import QtQuick.Layouts
import Orvane
import Sendwick

// One shared folder: collapsed to its name and summary; expanded it lists up to 200 of its files and
// offers to exclude subfolders or stop sharing it.
OrvaneCard {
    id: tile
    required property AppState appState
    required property string path
    required property string label
    required property string subtitle
    required property int fileCount
    required property var excludedSubdirs
    property bool expanded: false
    signal excludeRequested()
    signal stopRequested()

    padding: 0

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        OrvaneListRow {
            objectName: "folderRow_" + tile.label
            iconName: "folder"
            title: tile.label
            subtitle: tile.subtitle
            subtitleLines: 2
            Layout.fillWidth: true
            trailing: Component {
                OrvaneIcon { name: tile.expanded ? "expand_less" : "expand_more" }
            }
            onClicked: tile.expanded = !tile.expanded
        }

        Loader {
            objectName: "expandedContent"
            active: tile.expanded
            visible: active
            Layout.fillWidth: true
            sourceComponent: ColumnLayout {
                spacing: 0
                HostFolderFilesModel {
                    id: files
                    appState: tile.appState
                    label: tile.label
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    OrvaneTextButton {
                        objectName: "excludeButton"
                        text: "Exclude subfolders"
                        iconName: "rule_folder"
                        onClicked: tile.excludeRequested()
                    }
                    Item { Layout.fillWidth: true }
                    OrvaneTextButton {
                        objectName: "stopSharingButton"
                        text: "Stop sharing"
                        iconName: "close"
                        textColor: OrvaneTheme.error
                        onClicked: tile.stopRequested()
                    }
                }
                Repeater {
                    model: files
                    RowLayout {
                        id: fileRow
                        required property string name
                        required property string innerPath
                        required property string size
                        spacing: 12
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        Layout.preferredHeight: 44
                        OrvaneIcon { name: "insert_drive_file"; size: 20 }
                        ColumnLayout {
                            spacing: 0
                            Layout.fillWidth: true
                            Text {
                                text: fileRow.name
                                font: OrvaneTheme.bodyMedium
                                color: OrvaneTheme.onSurface
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.fillWidth: true
                            }
                            Text {
                                text: fileRow.innerPath
                                font: OrvaneTheme.bodySmall
                                color: OrvaneTheme.onSurfaceVariant
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.fillWidth: true
                            }
                        }
                        Text {
                            text: fileRow.size
                            font: OrvaneTheme.bodySmall
                            color: OrvaneTheme.onSurfaceVariant
                        }
                    }
                }
                Text {
                    objectName: "moreLine"
                    visible: files.moreText !== ""
                    text: files.moreText
                    font: OrvaneTheme.bodySmall
                    color: OrvaneTheme.onSurfaceVariant
                    Layout.leftMargin: 16
                    Layout.topMargin: 4
                }
                Text {
                    visible: files.total === 0
                    text: "No files being shared from this folder."
                    font: OrvaneTheme.bodyMedium
                    color: OrvaneTheme.onSurfaceVariant
                    Layout.leftMargin: 16
                }
                Item { Layout.preferredHeight: 12 }
            }
        }
    }
}
