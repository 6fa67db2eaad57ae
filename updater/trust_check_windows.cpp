/*
 * Refuses a downloaded installer unless the Authenticode check of the file gives the verdict
 * "trusted", logging the verdict and status of a refusal.
 */
#include "trust_check.h"

#include "authenticode_windows.h"

#include <QDebug>
#include <QDir>

namespace {
// Authenticode: the system's trust service decides whether the installer is signed by a trusted
// publisher and unchanged since.
class AuthenticodeTrustCheck : public TrustCheck {
public:
    QCoro::Task<void> verify(QString path, QUrl) override {
        const AuthenticodeResult result = checkAuthenticode(QDir::toNativeSeparators(path).toStdWString());
        if (result.verdict != AuthenticodeVerdict::trusted) {
            // The unsigned cast prints the status as its 32-bit pattern: -1 becomes ffffffff.
            qInfo().noquote() << "Installer refused: " + QString::fromLatin1(verdictName(result.verdict)) +
                                     " (status 0x" + QString::number(quint32(result.status), 16) + ")";
            throw UpdateError(refusedMessage());
        }
        // Makes this function a coroutine although it awaits nothing; the throw above is therefore
        // delivered through the task, when it is awaited.
        co_return;
    }
};
} // namespace

// The signature is inside the installer, so neither network nor key is needed.
std::unique_ptr<TrustCheck> TrustCheck::create(QNetworkAccessManager *, QByteArray) {
    return std::make_unique<AuthenticodeTrustCheck>();
}

QString TrustCheck::refusedMessage() {
    return QStringLiteral(
        "The installer's signature could not be verified, so it was deleted and not started.");
}
