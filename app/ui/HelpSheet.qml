import QtQuick
import QtQuick.Layouts
import Orvane
import Sendwick

// The one help panel: a title, the topics of the screen that opened it, the about footer and the
// version line. It takes at most 80 % of the window and scrolls inside that height.
OrvaneBottomSheet {
    id: sheet
    property string title
    property var topics: []

    // `help` is one of the sheets of HelpTexts ({title, topics}).
    function show(help) {
        title = help.title
        topics = help.topics
        flickable.contentY = 0
        open()
    }

    maxHeightFraction: 0.8

    RowLayout {
        width: sheet.availableWidth
        spacing: 12
        OrvaneIcon {
            name: "help_outline"
            color: OrvaneTheme.primary
            Layout.leftMargin: 24
        }
        Text {
            objectName: "helpTitle"
            text: sheet.title
            font: OrvaneTheme.titleLarge
            color: OrvaneTheme.onSurface
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.rightMargin: 24
            Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
        }
    }

    Item {
        width: 1
        height: 8
    }

    Repeater {
        model: sheet.topics
        Column {
            id: topic
            required property var modelData
            width: sheet.availableWidth
            topPadding: 8
            bottomPadding: 8
            spacing: 4
            Text {
                text: topic.modelData.title
                font: OrvaneTheme.titleSmall
                color: OrvaneTheme.onSurface
                wrapMode: Text.Wrap
                x: 24
                width: topic.width - 48
                Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
            }
            Text {
                text: topic.modelData.body
                font: OrvaneTheme.bodyMedium
                color: OrvaneTheme.onSurface
                wrapMode: Text.Wrap
                x: 24
                width: topic.width - 48
                lineHeight: 1.15
                Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
            }
        }
    }

    Item {
        width: 1
        height: 8
    }
    OrvaneDivider {
        width: sheet.availableWidth
    }
    Item {
        width: 1
        height: 16
    }

    // Built each time the sheet opens, so the footer reads the version and the year afresh and the
    // version line starts from no taps.
    Loader {
        objectName: "aboutFooter"
        width: sheet.availableWidth
        active: sheet.visible
        sourceComponent: OrvaneAboutFooter {
            appName: HelpTexts.appName
            supportEmail: HelpTexts.supportEmail
            companyName: HelpTexts.companyName
            // The tappable version line below says it once.
            showVersion: false
        }
    }
    Loader {
        id: toggleLoader
        objectName: "testBuildToggle"
        width: sheet.availableWidth
        active: sheet.visible
        sourceComponent: TestBuildToggle {
            tapsToUnlock: 5
            onRevealRequested: sheet.reveal(toggleLoader)
        }
    }

    // Scrolls so that the whole of `item` shows at the lower edge. What just appeared in it is laid out
    // first, so the target comes from the new content height, not the one before.
    function reveal(item) {
        if (item.item && item.item.forceLayout)
            item.item.forceLayout()
        sheet.contentColumn.forceLayout()
        const bottom = item.mapToItem(flickable.contentItem, 0, item.height).y
        revealAnimation.to = Math.max(0, Math.min(bottom - flickable.height, flickable.contentHeight - flickable.height))
        revealAnimation.restart()
    }
    NumberAnimation {
        id: revealAnimation
        target: sheet.flickable
        property: "contentY"
        duration: 300
        easing.type: Easing.OutCubic
    }
}
