import QtQuick
import QtQuick.Controls
import Orvane

// A row's leading picture: the host's thumbnail of a picture or video, filling a 44-point square,
// or the file-type icon. Videos carry a play mark, also over the icon when there is no thumbnail.
Item {
    id: thumb
    property string source
    property string iconName
    property bool video: false

    implicitWidth: 44
    implicitHeight: 44

    // A picture that could not be had arrives as a single transparent pixel.
    readonly property bool pictureShown: source !== "" && picture.status === Image.Ready && picture.implicitWidth > 1

    Image {
        id: picture
        anchors.fill: parent
        visible: thumb.pictureShown
        source: thumb.source
        asynchronous: true
        fillMode: Image.PreserveAspectCrop
        clip: true
        cache: true
        // The loader already decodes to the row's width.
        sourceSize.width: 132
    }
    BusyIndicator {
        anchors.centerIn: parent
        width: 24
        height: 24
        visible: running
        running: thumb.source !== "" && picture.status === Image.Loading
    }
    OrvaneIcon {
        anchors.centerIn: parent
        visible: !thumb.pictureShown && picture.status !== Image.Loading
        name: thumb.iconName
        size: 32
    }
    OrvaneIcon {
        objectName: "playMark"
        anchors.centerIn: parent
        visible: thumb.video
        name: "play_circle"
        size: 22
        color: Qt.rgba(1, 1, 1, 0.8)
    }
}
