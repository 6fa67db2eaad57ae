import QtQuick
import Orvane
import SendwickUpdater

// The version line at the end of the help sheet. Five taps reveal the "Receive test builds" switch;
// the counting and its messages are TestBuildToggleModel's.
Column {
    id: toggle
    property int tapsToUnlock: 5
    // Asked to bring the whole toggle into view once the switch appears (the help sheet scrolls).
    signal revealRequested()

    TestBuildToggleModel {
        id: model
        tapsToUnlock: toggle.tapsToUnlock
        messages: OrvaneSnackbars
        onUnlockedByTaps: Qt.callLater(toggle.revealRequested)
    }
    Component.onCompleted: model.start()

    Item {
        width: toggle.width
        implicitHeight: line.implicitHeight + 24
        Text {
            id: line
            objectName: "versionLabel"
            anchors.left: parent.left
            anchors.leftMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            text: model.versionLabel
            font: OrvaneTheme.bodySmall
            color: OrvaneTheme.onSurface
            opacity: 0.7
            Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
        }
        MouseArea {
            objectName: "versionTapArea"
            anchors.fill: parent
            onClicked: model.versionTap()
        }
    }

    OrvaneListRow {
        objectName: "testBuildsRow"
        visible: model.unlocked
        width: toggle.width
        leftPadding: 20
        rightPadding: 20
        title: model.switchTitle
        subtitle: model.switchSubtitle
        onClicked: model.setTestBuilds(!UpdateService.testBuildsEnabled)
        trailing: Component {
            OrvaneSwitch {
                objectName: "testBuildsSwitch"
                // The row is the one stop for the keyboard: it toggles on Space and Enter.
                focusPolicy: Qt.NoFocus
                checked: UpdateService.testBuildsEnabled
                onToggled: model.setTestBuilds(checked)
            }
        }
    }
    Item {
        width: 1
        height: 16
    }
}
