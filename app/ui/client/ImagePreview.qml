import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick

// A picture of the browsed device on a black page, fitted to the window, zoomed by pinching or the
// wheel and moved by dragging. It is only shown, never saved; the download action fetches it like the
// row's control does.
Item {
    id: preview
    required property BrowseModel model
    required property string fileId

    objectName: "imagePreview"

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvaneAppHeader {
            Layout.fillWidth: true
            title: preview.model.fileName(preview.fileId)
            showBack: true
            canClose: true
            onBack: if (preview.StackView.view) preview.StackView.view.pop()
            actions: [
                OrvaneHeaderAction {
                    objectName: "previewDownload"
                    iconName: "download"
                    toolTip: "Download"
                    ToolTip.visible: hovered
                    ToolTip.text: toolTip
                    onClicked: preview.model.downloadFile(preview.fileId)
                }
            ]
        }

        Item {
            id: stage
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            Image {
                id: picture
                objectName: "previewPicture"
                width: stage.width
                height: stage.height
                source: preview.model.previewSource(preview.fileId)
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                cache: false
                // A picture that could not be had arrives as a single transparent pixel.
                readonly property bool failed: status === Image.Error || (status === Image.Ready && implicitWidth <= 1)
                visible: status === Image.Ready && !failed
                transformOrigin: Item.Center

                PinchHandler {
                    minimumScale: 1
                    maximumScale: 8
                }
                DragHandler {}
                WheelHandler {
                    property: "scale"
                    acceptedModifiers: Qt.NoModifier
                }
                TapHandler {
                    onDoubleTapped: {
                        picture.scale = 1
                        picture.x = 0
                        picture.y = 0
                    }
                }
            }

            BusyIndicator {
                anchors.centerIn: parent
                visible: picture.status === Image.Loading
                running: visible
            }
            OrvaneIcon {
                objectName: "brokenPicture"
                anchors.centerIn: parent
                visible: picture.failed
                name: "broken_image"
                size: 96
                color: Qt.rgba(1, 1, 1, 0.6)
            }
        }
    }
}
