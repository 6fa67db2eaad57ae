import QtQuick
import Orvane

// An action button for OrvaneAppHeader: its icon is white on the header's navy band in every look.
OrvaneIconButton {
    iconColor: "white"
    focusColor: "white"
}
