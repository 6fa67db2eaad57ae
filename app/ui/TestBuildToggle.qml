import QtQuick
import Orvane

// The version line at the end of the help sheet. Tapping it to reveal the test-build switch comes with
// the update checker; for now it only shows the line.
Item {
    id: toggle
    property int tapsToUnlock: 5

    implicitWidth: line.implicitWidth + 40
    implicitHeight: line.implicitHeight + 24

    OrvaneAboutInfo { id: program }
    Component.onCompleted: program.loadVersion()

    Text {
        id: line
        objectName: "versionLabel"
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        text: program.compactVersionLine
        font: OrvaneTheme.bodySmall
        color: OrvaneTheme.onSurface
        opacity: 0.7
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
    }
}
