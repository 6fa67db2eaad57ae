import QtQuick
import Orvane

// The application's logo picture; a dark blue shared-folder icon when the picture cannot be loaded.
Item {
    id: logo
    property url source: "qrc:/Sendwick/assets/logo.svg"
    readonly property bool fallback: picture.status === Image.Error || picture.status === Image.Null

    implicitWidth: 44
    implicitHeight: 44

    Image {
        id: picture
        anchors.fill: parent
        source: logo.source
        fillMode: Image.PreserveAspectFit
        // The vector logo is drawn at the size shown, so it stays sharp at any scale.
        sourceSize.width: width
        sourceSize.height: height
        smooth: true
        visible: !logo.fallback
    }
    OrvaneIcon {
        objectName: "fallbackIcon"
        anchors.centerIn: parent
        visible: logo.fallback
        name: "folder_shared"
        size: Math.min(logo.width, logo.height)
        color: "#0D47A1"
    }
}
