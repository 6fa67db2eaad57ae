import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane
import Sendwick

// The application root: one window in the current look, the routes stacked over the home screen, and
// the window's transient messages. A change of look restyles everything at once over 200 ms.
ApplicationWindow {
    id: root
    required property AppState appState

    title: "Sendwick"
    x: 10
    y: 10
    width: 1280
    height: 720
    visible: false

    // Stock controls (menus, text fields, pickers) follow the same look as the kit's own.
    Material.theme: OrvaneTheme.dark ? Material.Dark : Material.Light
    Material.primary: OrvaneTheme.primary
    Material.accent: OrvaneTheme.primary
    Material.background: OrvaneTheme.surfaceContainer
    Material.foreground: OrvaneTheme.onSurface
    color: OrvaneTheme.screenBackground
    Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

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
}
