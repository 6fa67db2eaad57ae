// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include "authenticode_windows.h"

// The meaning of status depends on the verdict: for missing it is the Win32 error of the attribute
// lookup, such as 2 for a file that is not there, otherwise the answer of WinVerifyTrust.
AuthenticodeResult checkAuthenticode(const std::wstring &path) {
    // The trust service reports a missing file as a missing signature; say which it was.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return {AuthenticodeVerdict::missing, long(GetLastError())};

    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    // Verifying leaves state behind that data refers to, so the closing call below must get the
    // same structure, whatever the verdict was.
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // The invalid window handle says that no user is there to ask. The answer is kept before the
    // closing call, whose own result is not the verdict.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    switch (status) {
    case ERROR_SUCCESS:
        return {AuthenticodeVerdict::trusted, status};
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
        return {AuthenticodeVerdict::notSigned, status};
    default:
        // Distrusted publisher, changed file, revoked or expired certificate, policy: all the same refusal.
        return {AuthenticodeVerdict::notTrusted, status};
    }
}

const char *verdictName(AuthenticodeVerdict verdict) {
    switch (verdict) {
    case AuthenticodeVerdict::trusted:
        return "trusted";
    case AuthenticodeVerdict::notSigned:
        return "not signed";
    case AuthenticodeVerdict::notTrusted:
        return "not trusted";
    case AuthenticodeVerdict::missing:
        return "missing";
    }
    // Reached only by a value outside the enumeration, since each named verdict returns above.
    return "unknown";
}
