#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class SecretStore;

// The host's long-lived TLS identity: an ECDSA P-256 key and a self-signed certificate for it, kept in the
// secret store. The SHA-256 digest of the certificate (DER) is what clients pin at pairing.
struct HostIdentity {
    QByteArray certificatePem;
    QByteArray keyPem;
    QByteArray fingerprint; // SHA-256 of the certificate in DER, 32 bytes

    // The secret store's key for the identity.
    static const QString storeKey;

    // A new key and certificate; nothing when the TLS library fails.
    static std::optional<HostIdentity> generate();
    // The identity kept as PEM; nothing when the two don't make a usable pair.
    static std::optional<HostIdentity> fromPem(const QByteArray &certificatePem, const QByteArray &keyPem);
    // The stored identity. One is made and stored only when the store answered that it holds none: a store
    // that could not be read, or a stored value that does not parse, gives nothing and is left alone, since
    // paired devices know the stored one.
    static std::optional<HostIdentity> ensure(SecretStore &store);

    // Six digits from the host's fingerprint as the client saw it and the token the pairing gave, shown on
    // both screens after pairing. A device in the middle has to present its own certificate to the client,
    // so the client's code and the host's differ.
    static QString pairingCode(const QByteArray &hostFingerprint, const QByteArray &token);
};
