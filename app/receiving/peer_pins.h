#pragma once

#include "receiving/client_service.h"
#include "settings/settings_table.h"

class SecretStore;

// The certificates paired hosts showed, by peer id, kept in the secret store beside the tokens: a
// certificate swapped there would let a device in the middle take the token.
namespace PeerPins {

inline const QString storeKey = Settings::peerCertificates.key();

// Reads and writes `store` (which outlives the client). Nothing is written while the store is unreadable.
ClientService::Pins in(SecretStore *store);
void forget(SecretStore *store, const QString &peerId);

} // namespace PeerPins
