import Orvane

// The kit's text button; see OrvaneButton.
OrvaneButton {
    kind: OrvaneButton.Text
}
