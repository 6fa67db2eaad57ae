/*
 * Accepts a downloaded package only if a detached signature, fetched from an address derived from
 * the package's own, matches the file under the configured public key. The key is read first, then
 * the signature is fetched, then the file is checked. A missing key, a failed fetch and a mismatch
 * end in the same message for people.
 */
#include "trust_check.h"

#include "native_updater.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {
// An Ed25519 signature has exactly this length, so it serves both as the limit for the fetch and
// as the size required before checking.
constexpr int signatureBytes = 64;
constexpr std::chrono::seconds signatureFetchLimit{30};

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
    // The BIO reads from the caller's bytes without copying them, so pem must stay alive until
    // BIO_free.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio)
        return nullptr;
    Key key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // A valid PEM key of another algorithm is refused here; the smart pointer frees it.
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

// A detached Ed25519 signature over the whole file. The file is mapped, not read into memory.
bool signatureMatches(EVP_PKEY *key, const QString &path, const QByteArray &signature) {
    if (signature.size() != signatureBytes)
        return false;
    QFile file(path);
    // An empty file is refused before mapping, as there is nothing to map.
    if (!file.open(QIODevice::ReadOnly) || file.size() < 1)
        return false;
    uchar *data = file.map(0, file.size());
    if (!data)
        return false;
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named and the data goes in one call rather
    // than in pieces. Failure may be 0 or negative, hence the comparison with 1.
    const bool ok =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                         size_t(signature.size()), data, size_t(file.size())) == 1;
    file.unmap(data);
    return ok;
}

class SignatureTrustCheck : public TrustCheck {
public:
    SignatureTrustCheck(QNetworkAccessManager *network, QByteArray pem)
        : network(network), pem(std::move(pem)) {}

    QCoro::Task<void> verify(QString path, QUrl source) override {
        const Key key = readPublicKey(pem);
        if (!key)
            throw UpdateError(refusedMessage());
        QByteArray signature;
        try {
            const QUrl url = signatureUrl(source);
            const QString what = QStringLiteral("The signature");
            signature = co_await fetchSmall(network, url, signatureFetchLimit, signatureBytes, what);
        } catch (const UpdateError &e) {
            // The cause goes to the log, as the message for people does not tell it.
            qInfo().noquote() << "Update signature not fetched:" << e.message();
            throw UpdateError(refusedMessage());
        }
        if (!signatureMatches(key.get(), path, signature))
            throw UpdateError(refusedMessage());
    }

private:
    QNetworkAccessManager *network;
    QByteArray pem;
};
} // namespace

std::unique_ptr<TrustCheck> TrustCheck::create(QNetworkAccessManager *network, QByteArray publicKeyPem) {
    // The check borrows the network manager, which must outlive it.
    return std::make_unique<SignatureTrustCheck>(network, std::move(publicKeyPem));
}

// The deletion this text speaks of is done by UpdateService::downloadAndOpen when verify throws.
QString TrustCheck::refusedMessage() {
    return QStringLiteral(
        "The downloaded package could not be verified, so it was deleted and not installed.");
}
