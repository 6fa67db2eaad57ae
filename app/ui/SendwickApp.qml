import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvane
import Sendwick

// The application root: one window, the current look, and the home screen.
ApplicationWindow {
    id: root
    required property AppState appState

    title: "Sendwick"
    x: 10
    y: 10
    width: 1280
    height: 720
    visible: false

    Material.theme: OrvaneThemeService.modeName === "dark" ? Material.Dark : Material.Light
    Material.accent: Material.Indigo
    color: Material.backgroundColor
    Behavior on color { ColorAnimation { duration: 200 } }

    HomeScreen {
        anchors.fill: parent
        appState: root.appState
    }
}
