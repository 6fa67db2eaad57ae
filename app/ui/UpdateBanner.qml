import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane
import SendwickUpdater

// The bar at the top of every screen while a newer release is available, and the dialog that demands
// the update when this build is no longer supported. What shows is decided by UpdateBannerModel.
Item {
    id: banner
    implicitHeight: model.barShown ? bar.implicitHeight : 0
    visible: model.barShown

    UpdateBannerModel {
        id: model
        onOpenForcedDialog: requiredDialog.open()
    }

    Rectangle {
        id: bar
        objectName: "updateBar"
        anchors.fill: parent
        // A long reason (a failure naming a file) wraps and the bar grows to hold it.
        implicitHeight: Math.max(44, barRow.implicitHeight + 12)
        color: model.colour

        RowLayout {
            id: barRow
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 12
            OrvaneIcon {
                name: model.iconName
                size: 18
                color: "white"
            }
            Text {
                objectName: "updateMessage"
                text: model.message
                font.family: OrvaneTheme.bodyMedium.family
                font.pixelSize: 14
                color: "white"
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            OrvaneTextButton {
                objectName: "updateAction"
                visible: !model.downloading
                text: model.actionLabel
                textColor: "white"
                // The kit's label, bold; setting only font.bold would fall back to the style's capitals.
                font: Qt.font({ family: OrvaneTheme.textButtonLabel.family,
                                pixelSize: OrvaneTheme.textButtonLabel.pixelSize, bold: true,
                                capitalization: Font.MixedCase })
                onClicked: model.update()
            }
            BusyIndicator {
                visible: model.downloading
                running: model.downloading
                Material.accent: "white"
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
            }
            Text {
                objectName: "updatePercent"
                visible: model.downloading
                text: model.percentText
                font.family: OrvaneTheme.bodyMedium.family
                font.pixelSize: 13
                color: "white"
                Layout.rightMargin: 8
            }
        }
    }

    OrvaneDialog {
        id: requiredDialog
        objectName: "updateRequiredDialog"
        title: model.requiredTitle
        closePolicy: Popup.NoAutoClose
        onClosed: model.dialogClosed()

        Column {
            width: requiredDialog.availableWidth
            spacing: 12
            Text {
                width: parent.width
                text: model.requiredText
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "requiredError"
                visible: model.dialogError !== ""
                width: parent.width
                text: model.dialogError
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.error
                wrapMode: Text.Wrap
            }
        }

        actions: [
            OrvaneTextButton {
                objectName: "requiredQuitButton"
                visible: model.quitOffered
                text: model.quitLabel
                onClicked: model.quit()
            },
            OrvaneFilledButton {
                objectName: "requiredUpdateButton"
                visible: !model.downloading
                text: model.actionLabel
                onClicked: model.update()
            },
            Text {
                objectName: "requiredProgress"
                visible: model.downloading
                text: model.dialogProgressText
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurface
                height: 40
                verticalAlignment: Text.AlignVCenter
            }
        ]
    }
}
