import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Orvane

// A menu as wide as its widest entry, so every entry reads whole, and kept inside the window: near an
// edge it opens towards the room there is rather than past the edge.
Menu {
    id: menu
    // Room left between the menu and the window's edges.
    property real edgeMargin: 8

    readonly property real widestEntry: {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry)
                widest = Math.max(widest, entry.implicitWidth)
        }
        return widest
    }
    readonly property real windowWidth: T.Overlay.overlay ? T.Overlay.overlay.width : 0

    margins: edgeMargin
    width: {
        const wanted = Math.max(implicitWidth, widestEntry + leftPadding + rightPadding)
        return windowWidth > 0 ? Math.min(wanted, windowWidth - 2 * edgeMargin) : wanted
    }

    // The kit's surface and a plain-rectangle shadow, so the menu shows with every scene graph backend.
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 48
        radius: 4
        color: OrvaneTheme.dialogBackground
        border.width: OrvaneTheme.cardBorderWidth
        border.color: OrvaneTheme.cardBorderColor
        OrvaneShadow {
            anchors.fill: parent
            z: -1
            elevation: 3
            radius: parent.radius
        }
    }
}
