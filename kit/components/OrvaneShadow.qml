import QtQuick
import Orvane

// A soft shadow under a rounded shape, drawn with plain rectangles so that it shows with every scene
// graph backend (the software one has no shader effects). Fill the shape's area with it and put it
// behind the shape.
Item {
    id: shadow
    property real elevation: 0
    property real radius: 0

    visible: elevation > 0
    Repeater {
        model: 3
        Rectangle {
            required property int index
            readonly property real spread: shadow.elevation * index * 0.5
            x: -spread
            y: -spread + shadow.elevation * (0.5 + index * 0.35)
            width: shadow.width + 2 * spread
            height: shadow.height + 2 * spread
            radius: shadow.radius + spread
            color: OrvaneTheme.withAlpha(OrvaneTheme.shadow, [0.14, 0.07, 0.035][index])
        }
    }
}
