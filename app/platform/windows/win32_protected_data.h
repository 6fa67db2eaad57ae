#pragma once

#include <optional>
#include <string>
#include <string_view>

// Per-user protected storage (DPAPI): bytes sealed so that only the same Windows user can open them, on
// this machine or where the user's profile roams. `purpose` is mixed in, so a blob sealed for one use
// does not open for another. Nothing is answered when sealing fails or a blob is damaged, foreign or
// sealed for another purpose.
namespace win32 {

std::optional<std::string> protectForUser(std::string_view data, std::string_view purpose);
std::optional<std::string> unprotectForUser(std::string_view blob, std::string_view purpose);

} // namespace win32
