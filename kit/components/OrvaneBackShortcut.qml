import QtQuick
import Orvane

// Put on a page pushed over another: the back keys (OrvaneBackKeys) activate it while the page shows.
Shortcut {
    sequences: OrvaneBackKeys.sequences
}
