import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Orvane

// The branded header of every screen: a navy gradient band with an optional back button, an optional
// logo, the title and subtitle, action buttons and an optional part below the row. The band is the same
// in every look.
Item {
    id: header
    required property string title
    property string subtitle
    property Component logo
    property alias actions: actionRow.data
    // The part under the row (`bottom` in other words; that name is taken by the anchor line of every Item).
    property Component bottomContent
    // A back button is shown when this is set and the screen can be closed.
    property bool showBack: false
    property bool canClose: false
    // Names the back button's key where the screen has one (such as Esc).
    property string backToolTip: "Back"
    signal back()

    readonly property bool backShown: OrvaneHeaderRules.backVisible(showBack, canClose)

    implicitWidth: 360
    implicitHeight: OrvaneHeaderRules.preferredHeight(bottomLoader.item !== null,
                                                      bottomLoader.item ? (bottomLoader.item as Item).implicitHeight : 0)

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: header.width; y2: header.height
                GradientStop { position: 0; color: OrvaneTheme.brand }
                GradientStop { position: 1; color: OrvaneTheme.brandGradientEnd }
            }
            startX: 0; startY: 0
            PathLine { x: header.width; y: 0 }
            PathLine { x: header.width; y: header.height }
            PathLine { x: 0; y: header.height }
            PathLine { x: 0; y: 0 }
        }
    }

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: OrvaneHeaderRules.verticalSpace
        anchors.leftMargin: OrvaneHeaderRules.leftSpace(header.backShown)
        anchors.rightMargin: OrvaneHeaderRules.rightSpace
        height: OrvaneHeaderRules.rowHeight
        spacing: 0

        OrvaneHeaderAction {
            objectName: "backButton"
            visible: header.backShown
            iconName: "arrow_back"
            toolTip: header.backToolTip
            ToolTip.visible: hovered
            ToolTip.text: toolTip
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            onClicked: header.back()
        }
        Loader {
            objectName: "logo"
            active: header.logo !== null
            visible: active
            sourceComponent: header.logo
            Layout.preferredWidth: OrvaneHeaderRules.logoSize
            Layout.preferredHeight: OrvaneHeaderRules.logoSize
            Layout.rightMargin: OrvaneHeaderRules.logoGap
        }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            Text {
                objectName: "title"
                text: header.title
                color: "white"
                font.family: "Roboto"
                font.pixelSize: OrvaneHeaderRules.titleSize
                font.weight: Font.Bold
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            Text {
                objectName: "subtitle"
                visible: header.subtitle !== ""
                text: header.subtitle
                color: "white"
                opacity: OrvaneHeaderRules.subtitleOpacity
                font.family: "Roboto"
                font.pixelSize: OrvaneHeaderRules.subtitleSize
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
        }
        Row {
            id: actionRow
            spacing: 0
            Layout.alignment: Qt.AlignVCenter
        }
    }

    Loader {
        id: bottomLoader
        active: header.bottomContent !== null
        sourceComponent: header.bottomContent
        anchors.left: parent.left
        anchors.right: parent.right
        y: OrvaneHeaderRules.rowHeight + 2 * OrvaneHeaderRules.verticalSpace
        height: item ? (item as Item).implicitHeight : 0
    }
}
