import QtQuick
import QtQuick.Templates as T
import Orvane

// A modal dialog with a title, its content and a row of actions at the lower right, coloured and
// shaped by the current look. Put the buttons in `actions`.
T.Dialog {
    id: control
    property alias actions: actionRow.data

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // Takes the keyboard when it opens, so Esc closes it and Tab stays inside it.
    focus: true
    width: Math.min(560, Math.max(280, parent ? parent.width - 48 : 560))
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding
                             + (implicitHeaderHeight > 0 ? implicitHeaderHeight + spacing : 0)
                             + (implicitFooterHeight > 0 ? implicitFooterHeight + spacing : 0))
    padding: 24
    topPadding: 16
    bottomPadding: 8

    T.Overlay.modal: Rectangle {
        color: OrvaneTheme.withAlpha(OrvaneTheme.scrim, 0.32)
    }

    background: Rectangle {
        color: OrvaneTheme.dialogBackground
        radius: OrvaneTheme.dialogRadius
        border.width: OrvaneTheme.cardBorderWidth
        border.color: OrvaneTheme.cardBorderColor
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
    }

    header: Text {
        visible: control.title !== ""
        text: control.title
        font: OrvaneTheme.titleLarge
        color: OrvaneTheme.onSurface
        wrapMode: Text.Wrap
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
    }

    footer: Item {
        implicitHeight: actionRow.implicitHeight + 24
        implicitWidth: actionRow.implicitWidth + 48
        Row {
            id: actionRow
            spacing: 8
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.top: parent.top
            anchors.topMargin: 4
        }
    }
}
