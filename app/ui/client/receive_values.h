#pragma once

#include "models/download_record.h"
#include "models/peer.h"

#include <QString>
#include <QVariantMap>
#include <exception>

// Plain records as QML sees them, and failures as people read them.
namespace ReceiveValues {

// {"id","name","host","port","onLan"}
QVariantMap fromPeer(const Peer &peer);
Peer toPeer(const QVariantMap &map);

// {"display","path","uri"}, the optional parts as "" when absent.
QVariantMap fromLocation(const SavedLocation &location);
SavedLocation toLocation(const QVariantMap &map);

// The text form of a failure: the message of an error raised with one (never with an "Exception:"
// prefix), a network or file-system failure the platform's own description.
QString errorText(const std::exception_ptr &error);

} // namespace ReceiveValues
