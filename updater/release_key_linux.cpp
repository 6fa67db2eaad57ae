/*
 * Checks Ed25519 signatures with OpenSSL. The public methods hand their bytes, from memory or from
 * a mapped file, to one shared function, which parses the PEM anew on each call. Any failure along
 * the way, from a bad key to a failed mapping, comes out as false.
 */
#include "release_key.h"

#include <QFile>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {
struct KeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

Key readPublicKey(const QByteArray &pem) {
    if (pem.trimmed().isEmpty())
        return nullptr;
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio)
        return nullptr;
    Key key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // A PEM may hold another kind of key, such as RSA; it parses but is refused here.
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

bool verify(const QByteArray &pem, const unsigned char *data, size_t size, const QByteArray &signature) {
    if (signature.size() != ReleaseKey::signatureBytes)
        return false;
    const Key key = readPublicKey(pem);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing and takes the message in one call.
    // OpenSSL can return negative values for errors, so only exactly 1 counts as success.
    return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), data, size) == 1;
}
} // namespace

bool ReleaseKey::usable() const {
    return readPublicKey(pem) != nullptr;
}

bool ReleaseKey::verifies(const QByteArray &message, const QByteArray &signature) const {
    return verify(pem, reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()),
                  signature);
}

bool ReleaseKey::verifiesFile(const QString &path, const QByteArray &signature) const {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 1)
        return false;
    uchar *data = file.map(0, file.size());
    if (!data)
        return false;
    // The mapping must last until the check is done, so the result is kept and the unmapping
    // follows.
    const bool ok = verify(pem, data, size_t(file.size()), signature);
    file.unmap(data);
    return ok;
}
