import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvane

// A window in the current look. Stock controls (menus, check boxes, text fields, pickers) follow the
// same look as the kit's own, and a change of look restyles the window over the theme's animation.
ApplicationWindow {
    Material.theme: OrvaneTheme.dark ? Material.Dark : Material.Light
    Material.primary: OrvaneTheme.primary
    Material.accent: OrvaneTheme.primary
    Material.background: OrvaneTheme.surfaceContainer
    Material.foreground: OrvaneTheme.onSurface
    color: OrvaneTheme.screenBackground
    Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
}
