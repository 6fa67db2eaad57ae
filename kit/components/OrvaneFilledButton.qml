import Orvane

// The kit's filled button; see OrvaneButton.
OrvaneButton {
    kind: OrvaneButton.Filled
}
