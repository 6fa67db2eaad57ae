import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Orvane

// A modal sheet that rises from the bottom of the window. Its content is a column that scrolls when it
// is taller than the sheet may be (`maxHeightFraction` of the window). It closes by dragging it down,
// by a tap outside it or by the back (escape) key.
T.Popup {
    id: sheet
    default property alias content: column.data
    property real maxHeightFraction: 0.8
    readonly property alias flickable: flick
    // The column holding the content; `forceLayout()` on it places what just appeared at once.
    readonly property alias contentColumn: column
    // 0 when hidden, 1 when fully raised; the enter and exit transitions run it.
    property real raised: 0
    property real dragOffset: 0

    parent: T.Overlay.overlay
    modal: true
    // Takes the keyboard when it opens, so Esc closes it and Tab stays inside it.
    focus: true
    dim: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    padding: 0
    topPadding: 28

    readonly property real windowHeight: parent ? parent.height : 0
    width: parent ? Math.min(parent.width, 640) : 640
    x: parent ? (parent.width - width) / 2 : 0
    implicitHeight: topPadding + bottomPadding + column.implicitHeight
    height: Math.min(implicitHeight, windowHeight * maxHeightFraction)
    y: windowHeight - height * raised + dragOffset

    enter: Transition {
        NumberAnimation { property: "raised"; from: 0; to: 1; duration: 250; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "raised"; from: 1; to: 0; duration: 200; easing.type: Easing.InCubic }
    }
    onClosed: dragOffset = 0

    T.Overlay.modal: Rectangle {
        color: OrvaneTheme.withAlpha(OrvaneTheme.scrim, 0.32)
    }

    background: Rectangle {
        color: OrvaneTheme.sheetBackground
        radius: OrvaneTheme.sheetRadius
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }

        // Only the top corners are round.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
        Rectangle {
            objectName: "dragHandle"
            width: 32
            height: 4
            radius: 2
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: parent.top
            anchors.topMargin: 12
            color: OrvaneTheme.sheetHandleColor
        }
        DragHandler {
            target: null
            xAxis.enabled: false
            onTranslationChanged: sheet.dragOffset = Math.max(0, translation.y)
            onActiveChanged: {
                if (active)
                    return
                if (sheet.dragOffset > sheet.height / 4)
                    sheet.close()
                else
                    sheet.dragOffset = 0
            }
        }
    }

    contentItem: Flickable {
        id: flick
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        Column {
            id: column
            width: flick.width
        }
    }
}
