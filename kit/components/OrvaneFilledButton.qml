import Orvane

// The kit's filled button; see OrvaneButton.
OrvaneButton {
    kind: "filled"
}
