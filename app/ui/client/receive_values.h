#pragma once

#include "models/download_record.h"
#include "models/peer.h"

#include <QString>
#include <QVariantMap>

// Plain records as QML sees them.
namespace ReceiveValues {

// {"id","name","host","port","onLan"}
QVariantMap fromPeer(const Peer &peer);
Peer toPeer(const QVariantMap &map);

// {"display","path","uri"}, the optional parts as "" when absent.
QVariantMap fromLocation(const SavedLocation &location);
SavedLocation toLocation(const QVariantMap &map);

} // namespace ReceiveValues
