// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include "native_updater.h"

#include <QDir>

namespace {
// Authenticode: the system's trust service decides whether the installer is signed by a trusted
// publisher and unchanged since.
class AuthenticodeTrustCheck : public TrustCheck {
public:
    // Returning normally means the installer is accepted; a refusal is thrown as UpdateError.
    // Nothing is awaited here, so the calling thread is held until the trust service has answered.
    QCoro::Task<void> verify(QString path, QUrl) override {
        // fileInfo points into this string, so it has to outlive both WinVerifyTrust calls.
        const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
        WINTRUST_FILE_INFO fileInfo{};
        fileInfo.cbStruct = sizeof(fileInfo);
        fileInfo.pcwszFilePath = file.c_str();

        WINTRUST_DATA data{};
        data.cbStruct = sizeof(data);
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &fileInfo;
        data.dwStateAction = WTD_STATEACTION_VERIFY;

        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        // The state is closed before the result is looked at, so that it is released on a refusal
        // too.
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        if (result != ERROR_SUCCESS)
            throw UpdateError(refusedMessage());
        co_return;
    }
};
} // namespace

// The arguments are ignored, as the decision rests with the system's trust service alone.
std::unique_ptr<TrustCheck> TrustCheck::create(QNetworkAccessManager *, QByteArray) {
    return std::make_unique<AuthenticodeTrustCheck>();
}

// verify only throws this text and does not delete the file itself.
QString TrustCheck::refusedMessage() {
    return QStringLiteral(
        "The installer's signature could not be verified, so it was deleted and not started.");
}
