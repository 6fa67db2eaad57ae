import Orvane

// The kit's tonal button; see OrvaneButton.
OrvaneButton {
    kind: OrvaneButton.Tonal
}
