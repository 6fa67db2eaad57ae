#pragma once

#include <string>

// The Authenticode verdict on a program file, from the system's trust service (WinVerifyTrust), without
// Qt. `status` is what the trust service answered, for the log.
enum class AuthenticodeVerdict { trusted, notSigned, notTrusted, missing };

struct AuthenticodeResult {
    AuthenticodeVerdict verdict;
    long status;
};

AuthenticodeResult checkAuthenticode(const std::wstring &path);
const char *verdictName(AuthenticodeVerdict verdict);
