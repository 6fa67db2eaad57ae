import QtQuick
import QtQuick.Templates as T
import Orvane

// An on/off switch: a track with a sliding thumb, in the switch colours of the current look.
T.Switch {
    id: control
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding,
                            implicitIndicatorWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    padding: 4
    spacing: 12
    hoverEnabled: true
    Keys.onReturnPressed: { toggle(); toggled() }
    Keys.onEnterPressed: { toggle(); toggled() }

    readonly property bool material3: OrvaneTheme.material3

    indicator: Rectangle {
        id: track
        implicitWidth: control.material3 ? 52 : 36
        implicitHeight: control.material3 ? 32 : 14
        x: control.text ? control.width - width - control.rightPadding : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        opacity: control.enabled ? 1 : 0.38
        color: control.checked ? OrvaneTheme.switchTrackOn : OrvaneTheme.switchTrackOff
        border.width: control.material3 && !control.checked ? 2 : 0
        border.color: OrvaneTheme.switchOutlineOff
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }

        OrvaneFocusRing {
            control: control
            gap: 3
        }

        Rectangle {
            id: thumb
            readonly property real size: control.material3 ? (control.checked || control.down ? 24 : 16) : 20
            width: size
            height: size
            radius: size / 2
            y: (track.height - height) / 2
            readonly property real inset: control.material3 ? (track.height - height) / 2 : -3
            x: control.checked ? track.width - width - inset : inset
            color: control.checked ? OrvaneTheme.switchThumbOn : OrvaneTheme.switchThumbOff
            border.width: control.material3 ? 0 : 1
            border.color: OrvaneTheme.withAlpha(OrvaneTheme.shadow, 0.15)
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
            Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
        }
    }

    contentItem: Text {
        // Room for the track only beside a label: a bare switch is just its track, so its right edge
        // lines up with the labelled switches around it.
        rightPadding: control.text !== "" && control.indicator ? control.indicator.width + control.spacing : 0
        text: control.text
        font: OrvaneTheme.bodyLarge
        color: control.enabled ? OrvaneTheme.onSurface : OrvaneTheme.disabledForeground
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        Behavior on color { ColorAnimation { duration: OrvaneTheme.animationDuration } }
    }
}
