/*
 * Accepts a downloaded package on Linux only if the detached signature published beside it matches
 * the built-in key. The signature is fetched first, then checked over the whole file. Returning
 * normally means accepted; refusals are thrown with one common message.
 */
#include "trust_check.h"

#include "native_updater.h"
#include "release_key.h"

#include <QNetworkAccessManager>

namespace {
constexpr std::chrono::seconds signatureFetchLimit{30};

class SignatureTrustCheck : public TrustCheck {
public:
    SignatureTrustCheck(QNetworkAccessManager *network, QByteArray pem)
        : network(network), key(std::move(pem)) {}

    QCoro::Task<void> verify(QString path, QUrl source) override {
        // Tested first, so an unusable key costs no request.
        if (!key.usable())
            throw UpdateError(refusedMessage());
        QByteArray signature;
        try {
            const QUrl url = signatureUrl(source);
            const QString what = QStringLiteral("The signature");
            // The limit only caps the size; a shorter body is refused by the length check in
            // verifiesFile.
            signature =
                co_await fetchSmall(network, url, signatureFetchLimit, ReleaseKey::signatureBytes, what);
        } catch (const UpdateError &e) {
            // The cause goes to the log only, since the error thrown next does not carry it.
            qInfo().noquote() << "Update signature not fetched:" << e.message();
            throw UpdateError(refusedMessage());
        }
        if (!key.verifiesFile(path, signature))
            throw UpdateError(refusedMessage());
    }

private:
    QNetworkAccessManager *network;
    ReleaseKey key;
};
} // namespace

std::unique_ptr<TrustCheck> TrustCheck::create(QNetworkAccessManager *network, QByteArray publicKeyPem) {
    return std::make_unique<SignatureTrustCheck>(network, std::move(publicKeyPem));
}

QString TrustCheck::refusedMessage() {
    return QStringLiteral(
        "The downloaded package could not be verified, so it was deleted and not installed.");
}
