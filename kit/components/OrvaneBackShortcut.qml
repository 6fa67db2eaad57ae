import QtQuick
import Orvane

// Put on a page pushed over another: the back keys (OrvaneBackKeys) activate it while the page shows.
Shortcut {
    // A list of key sequences of any kind is what Shortcut takes; the kit names them as strings.
    sequences: Array.from(OrvaneBackKeys.sequences)
}
