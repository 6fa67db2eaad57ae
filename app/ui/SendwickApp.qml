import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane
import Sendwick
import SendwickUpdater

// The application root: one window in the current look, the routes stacked over the home screen, and
// the window's transient messages. A change of look restyles everything at once over 200 ms.
OrvaneWindow {
    id: root
    required property AppState appState

    title: "Sendwick"
    x: 10
    y: 10
    width: 1280
    height: 720
    visible: false

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Above every route: the update bar and the test-build badge, each taking no space when idle.
        UpdateBanner {
            objectName: "updateBanner"
            Layout.fillWidth: true
        }
        TestBuildBadge {
            Layout.alignment: Qt.AlignLeft
        }

        StackView {
            id: routes
            objectName: "routes"
            Layout.fillWidth: true
            Layout.fillHeight: true
            initialItem: HomeScreen {
                appState: root.appState
            }
        }
    }

    OrvaneSnackbarHost {}

    // Closing with downloads under way asks first; they are kept and go on at the next start.
    property bool quitConfirmed: false
    onClosing: (close) => {
        const question = root.appState.quitQuestion()
        if (root.quitConfirmed || question === "")
            return
        close.accepted = false
        quitDialog.text = question
        quitDialog.open()
    }
    OrvaneDialog {
        id: quitDialog
        objectName: "quitDialog"
        property string text
        title: "Quit Sendwick?"
        onAccepted: {
            root.quitConfirmed = true
            root.close()
        }
        Text {
            width: parent ? parent.width : implicitWidth
            text: quitDialog.text
            font: OrvaneTheme.bodyMedium
            color: OrvaneTheme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        actions: [
            OrvaneTextButton {
                objectName: "quitCancel"
                text: "Keep downloading"
                onClicked: quitDialog.reject()
            },
            OrvaneButton {
                objectName: "quitConfirm"
                kind: OrvaneButton.Filled
                text: "Quit"
                onClicked: quitDialog.accept()
            }
        ]
    }

    // Problems no screen reports itself (start-up, background writes) stay until they are read.
    function showNotices() {
        for (const message of root.appState.takeNotices())
            OrvaneSnackbars.show(message, "", 10000)
    }
    Component.onCompleted: showNotices()
    Connections {
        target: root.appState
        function onNoticesPending() { root.showNotices() }
    }
    Connections {
        target: OrvaneThemeService
        function onSaveFailed(message) { OrvaneSnackbars.show(message) }
    }
}
