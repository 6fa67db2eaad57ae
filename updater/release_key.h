#pragma once

#include <QByteArray>
#include <QString>

// The Ed25519 key built into the program that signs what the release feed publishes: each manifest
// (version.json.sig) and, on Linux, each package (.deb.sig). A signature is 64 raw bytes, as
// `openssl pkeyutl -sign -rawin` writes it. Windows builds verify installers by Authenticode and have
// no Ed25519 here: there, nothing verifies.
class ReleaseKey {
public:
    static constexpr int signatureBytes = 64;

    explicit ReleaseKey(QByteArray publicKeyPem) : pem(std::move(publicKeyPem)) {}

    // The PEM holds an Ed25519 public key this build can check signatures with.
    bool usable() const;
    bool verifies(const QByteArray &message, const QByteArray &signature) const;
    // The same over a whole file, mapped rather than read into memory; false for an empty file.
    bool verifiesFile(const QString &path, const QByteArray &signature) const;

private:
    QByteArray pem;
};
