#pragma once

#include <QObject>
#include <qqmlintegration.h>

// The states the receiving screens branch on, as QML reads them: `BrowseBody.List`, `FileControl.Retry`.
// The page decides nothing from words; the words shown come from the models.

// What the file list's page shows in its body.
namespace BrowseBody {
Q_NAMESPACE
QML_ELEMENT
enum Value { Error, Loading, Empty, List };
Q_ENUM_NS(Value)
} // namespace BrowseBody

// The control at the end of a file's row: download it, waiting, downloading, failed (tap to retry),
// downloaded (its menu) or downloaded before but moved away (download again).
namespace FileControl {
Q_NAMESPACE
QML_ELEMENT
enum Value { Download, Queued, Progress, Retry, Menu, Again };
Q_ENUM_NS(Value)
} // namespace FileControl

// What the page does after a tap on a row or its control: nothing more, show the picture, or open the
// file's menu.
namespace BrowseReply {
Q_NAMESPACE
QML_ELEMENT
enum Value { Nothing, Preview, FileMenu };
Q_ENUM_NS(Value)
} // namespace BrowseReply

// How a known device can be reached now.
namespace PeerReach {
Q_NAMESPACE
QML_ELEMENT
enum Value { Lan, Relay, Offline };
Q_ENUM_NS(Value)
} // namespace PeerReach

// What a tap on a device's row does.
namespace PeerTap {
Q_NAMESPACE
QML_ELEMENT
enum Value { None, Browse, Pair };
Q_ENUM_NS(Value)
} // namespace PeerTap
