import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane

// Shows the window's transient message at the bottom, above everything else, including open sheets.
T.Popup {
    id: host
    objectName: "snackbarHost"
    readonly property var queue: OrvaneSnackbars

    parent: T.Overlay.overlay
    modal: false
    dim: false
    focus: false
    closePolicy: T.Popup.NoAutoClose
    z: 1000
    visible: queue.showing
    margins: 12
    padding: 0
    width: parent ? Math.min(parent.width - 24, 600) : 600
    implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
    x: parent ? (parent.width - width) / 2 : 0
    // Above the controls kept clear (OrvaneSnackbars.keepClear) when they are where the message would
    // be; sheets rise and layouts change under it, so the place is looked at again while it shows.
    property real placedY: parent ? parent.height - height - 12 : 0
    y: placedY
    function place() {
        if (parent)
            placedY = queue.messageTop(parent.height, x, x + width, height, 12)
    }
    onHeightChanged: place()
    onVisibleChanged: place()
    Timer {
        interval: 50
        repeat: true
        running: host.visible
        triggeredOnStart: true
        onTriggered: host.place()
    }

    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 } }

    background: Rectangle {
        radius: 4
        color: OrvaneTheme.snackbarBackground
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
    }

    contentItem: RowLayout {
        spacing: 4
        Text {
            objectName: "snackbarText"
            text: host.queue.text
            // Messages may carry names other devices chose; they are never read as markup.
            textFormat: Text.PlainText
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.snackbarForeground
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            Layout.rightMargin: host.queue.actionLabel === "" ? 16 : 0
        }
        OrvaneTextButton {
            objectName: "snackbarAction"
            visible: host.queue.actionLabel !== ""
            text: host.queue.actionLabel
            textColor: OrvaneTheme.snackbarAction
            onClicked: host.queue.triggerAction()
        }
        OrvaneIconButton {
            visible: host.queue.actionLabel !== ""
            iconName: "close"
            iconSize: 20
            iconColor: OrvaneTheme.snackbarForeground
            toolTip: "Dismiss"
            onClicked: host.queue.dismiss()
            Layout.rightMargin: 4
        }
    }
}
