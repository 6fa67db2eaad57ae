import QtQuick
import Orvane
import SendwickUpdater

// "TEST BUILD" while the running build is newer than the stable release of its version.
Item {
    id: badge
    property real margin: 0
    visible: UpdateService.isTestBuild
    implicitWidth: visible ? box.width + 2 * margin : 0
    implicitHeight: visible ? box.height + 2 * margin : 0

    Rectangle {
        id: box
        objectName: "testBuildBadge"
        x: badge.margin
        y: badge.margin
        width: label.implicitWidth + 16
        height: label.implicitHeight + 6
        radius: 6
        color: "#B45309"
        border.width: 1
        border.color: "#FCD34D"
        Text {
            id: label
            anchors.centerIn: parent
            text: "TEST BUILD"
            color: "white"
            font.family: OrvaneTheme.bodySmall.family
            font.pixelSize: 11
            font.bold: true
            font.letterSpacing: 0.6
        }
    }
}
