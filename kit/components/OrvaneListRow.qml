import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane

// One row of a list: an optional leading icon or item, a title with an optional subtitle, and an
// optional trailing item (a switch, a menu button, ...). Tappable when `interactive` is set.
T.ItemDelegate {
    id: control
    property string title
    property string subtitle
    property int subtitleLines: 2
    property string iconName
    property color iconColor: OrvaneTheme.iconColor
    property Component leading
    property Component trailing
    property bool interactive: true

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    hoverEnabled: interactive
    focusPolicy: interactive ? Qt.StrongFocus : Qt.NoFocus
    Accessible.name: title
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Keys.onUpPressed: (event) => event.accepted = moveInList(-1)
    Keys.onDownPressed: (event) => event.accepted = moveInList(1)

    // The list view this row is (part of) a delegate of, and that delegate; null outside a list.
    function listAround() {
        for (let item = control; item && item.parent; item = item.parent) {
            const view = item.parent.parent
            if (view && view.incrementCurrentIndex !== undefined && view.contentItem === item.parent)
                return { view: view, delegate: item }
        }
        return null
    }
    // Up and Down move the keyboard to the neighbouring row of the list, scrolling it into view.
    function moveInList(by) {
        const around = listAround()
        if (!around)
            return false
        const view = around.view
        const at = view.indexAt(around.delegate.x + 1, around.delegate.y + 1)
        const next = at + by
        if (at < 0 || next < 0 || next >= view.count)
            return true
        view.currentIndex = next
        view.positionViewAtIndex(next, ListView.Contain)
        const item = view.itemAtIndex(next)
        const target = !item ? null : item.activeFocusOnTab ? item : item.nextItemInFocusChain(true)
        if (target)
            target.forceActiveFocus(by < 0 ? Qt.BacktabFocusReason : Qt.TabFocusReason)
        return true
    }

    contentItem: RowLayout {
        spacing: 16

        OrvaneIcon {
            visible: control.iconName !== "" && !control.leading
            name: control.iconName
            color: control.enabled ? control.iconColor : OrvaneTheme.disabledForeground
            Layout.alignment: Qt.AlignVCenter
        }
        Loader {
            active: control.leading !== null
            visible: active
            sourceComponent: control.leading
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            Text {
                text: control.title
                font: OrvaneTheme.bodyLarge
                color: control.enabled ? OrvaneTheme.onSurface : OrvaneTheme.disabledForeground
                elide: Text.ElideRight
                Layout.fillWidth: true
                Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
            }
            Text {
                visible: control.subtitle !== ""
                text: control.subtitle
                font: OrvaneTheme.bodyMedium
                color: control.enabled ? OrvaneTheme.onSurfaceVariant : OrvaneTheme.disabledForeground
                wrapMode: Text.Wrap
                maximumLineCount: control.subtitleLines
                elide: Text.ElideRight
                Layout.fillWidth: true
                Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
            }
        }
        Loader {
            active: control.trailing !== null
            visible: active
            sourceComponent: control.trailing
            Layout.alignment: Qt.AlignVCenter
        }
    }

    background: Item {
        implicitHeight: control.subtitle !== "" ? 64 : 56
        Rectangle {
            anchors.fill: parent
            color: OrvaneTheme.onSurface
            opacity: !control.interactive ? 0 : control.down ? 0.12 : control.hovered ? 0.08 : 0
        }
        OrvaneFocusRing {
            control: control
            gap: -2
        }
    }
}
