#pragma once

#include <QObject>
#include <qqmlintegration.h>

// The colour of the relay status line, as QML reads it (RelayTone.Good): connected (green), on its way
// (orange), refused (the look's error colour) or nothing to tell (outline).
namespace RelayTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Good, Pending, Error, Muted };
Q_ENUM_NS(Value)
} // namespace RelayTone
