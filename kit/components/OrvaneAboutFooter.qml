import QtQuick
import QtQuick.Layouts
import Orvane

// The "about" block: application and company, version, support mail link and rights notice, in the
// colours of the current look.
Item {
    id: footer
    property string appName
    property string supportEmail
    property string companyName
    // Off where the screen shows the version in a line of its own (the help sheet's tappable one).
    property bool showVersion: true
    readonly property alias info: about

    implicitWidth: content.implicitWidth + 40
    implicitHeight: content.implicitHeight + 20

    OrvaneAboutInfo {
        id: about
        appName: footer.appName
        supportEmail: footer.supportEmail
        companyName: footer.companyName
        messages: OrvaneSnackbars
    }
    Component.onCompleted: about.loadVersion()

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 10

        RowLayout {
            spacing: 8
            Item {
                implicitWidth: 28
                implicitHeight: 28
                OrvaneIcon {
                    anchors.centerIn: parent
                    name: "apps"
                    size: 24
                    color: OrvaneTheme.primary
                }
            }
            ColumnLayout {
                spacing: 1
                Text {
                    text: footer.appName
                    font.family: "Roboto"
                    font.pixelSize: 13
                    font.weight: Font.Bold
                    color: OrvaneTheme.onSurface
                    Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
                }
                Text {
                    text: footer.companyName
                    font.family: "Roboto"
                    font.pixelSize: 11
                    color: OrvaneTheme.onSurfaceVariant
                    Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
                }
            }
        }
        Text {
            objectName: "versionLine"
            visible: footer.showVersion && about.versionLine !== ""
            text: about.versionLine
            font.family: "Roboto"
            font.pixelSize: 12
            color: OrvaneTheme.onSurfaceVariant
            Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
        }
        Row {
            objectName: "supportLink"
            spacing: 6
            OrvaneIcon {
                name: "email"
                size: 14
                color: OrvaneTheme.primary
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: footer.supportEmail
                font.family: "Roboto"
                font.pixelSize: 12
                font.underline: true
                color: OrvaneTheme.primary
                Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: about.emailSupport()
                }
            }
        }
        Text {
            objectName: "rightsNotice"
            text: about.rightsNotice
            font.family: "Roboto"
            font.pixelSize: 11
            color: OrvaneTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
        }
    }
}
