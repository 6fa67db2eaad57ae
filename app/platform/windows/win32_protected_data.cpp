/*
 * Seals and opens byte strings with DPAPI, passing the purpose as extra entropy that must match on
 * both sides. Inputs are borrowed from the caller; the output is allocated by the system and goes
 * through takeBlob().
 */
#include "win32_protected_data.h"

#include <windows.h>

#include <dpapi.h>

namespace win32 {

namespace {

// Borrows the bytes without a copy; the const_cast only satisfies the struct, as DPAPI reads its
// inputs.
DATA_BLOB blobOf(std::string_view bytes) {
    return DATA_BLOB{DWORD(bytes.size()), reinterpret_cast<BYTE *>(const_cast<char *>(bytes.data()))};
}

std::string takeBlob(DATA_BLOB &blob) {
    std::string bytes(reinterpret_cast<const char *>(blob.pbData), blob.cbData);
    // Wiped before it is freed, since after unsealing this buffer holds the plain text.
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return bytes;
}

} // namespace

std::optional<std::string> protectForUser(std::string_view data, std::string_view purpose) {
    DATA_BLOB in = blobOf(data);
    DATA_BLOB entropy = blobOf(purpose);
    DATA_BLOB out{};
    // No prompt can ever appear: the program may be started at sign-in with nobody watching.
    if (!CryptProtectData(&in, L"Sendwick", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    return takeBlob(out);
}

std::optional<std::string> unprotectForUser(std::string_view blob, std::string_view purpose) {
    DATA_BLOB in = blobOf(blob);
    DATA_BLOB entropy = blobOf(purpose);
    DATA_BLOB out{};
    if (blob.empty() ||
        !CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    return takeBlob(out);
}

} // namespace win32
