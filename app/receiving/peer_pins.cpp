/*
 * Stores the certificates as one JSON object under a single key, from peer id to PEM text. Both
 * writers read the whole object, change one member and write it back, so other peers' entries
 * survive.
 */
#include "peer_pins.h"

#include "settings/secret_store.h"

#include <QJsonObject>

ClientService::Pins PeerPins::in(SecretStore *store) {
    return {[store](const QString &peerId) -> std::optional<QByteArray> {
                const QJsonValue pem = store->value(storeKey).toObject().value(peerId);
                if (!pem.isString())
                    return std::nullopt;
                return pem.toString().toLatin1();
            },
            [store](const QString &peerId, const QByteArray &pem) {
                if (!store->readable())
                    return;
                QJsonObject all = store->value(storeKey).toObject();
                all.insert(peerId, QString::fromLatin1(pem));
                store->setValue(storeKey, all);
            }};
}

void PeerPins::forget(SecretStore *store, const QString &peerId) {
    if (!store->readable())
        return;
    QJsonObject all = store->value(storeKey).toObject();
    // An unknown peer causes no write.
    if (!all.contains(peerId))
        return;
    all.remove(peerId);
    store->setValue(storeKey, all);
}
