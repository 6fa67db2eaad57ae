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

    function close() {
        if (StackView.view)
            StackView.view.pop()
    }

    // The back keys leave the picture, as the back button does.
    OrvaneBackShortcut {
        enabled: preview.StackView.index > 0 && preview.StackView.status === StackView.Active
        onActivated: preview.close()
    }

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
            backToolTip: "Back (Esc)"
            onBack: preview.close()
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
                    minimumScale: preview.model.minZoom
                    maximumScale: preview.model.maxZoom
                }
                DragHandler {}
                WheelHandler {
                    // Scaled here rather than by the handler, which knows no limits.
                    target: null
                    acceptedModifiers: Qt.NoModifier
                    onWheel: (event) => picture.scale = preview.model.wheelZoom(picture.scale, event.angleDelta.y)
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
