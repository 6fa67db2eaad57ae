#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay {

// Standard base64 with "=" padding.
std::string toBase64(std::string_view bytes);
// Strict: rejects characters outside the alphabet, missing padding and stray bytes after it.
std::optional<std::string> fromBase64(std::string_view text);

// Compares without an early exit, so the time taken says nothing about where two values differ.
bool equalInConstantTime(std::string_view a, std::string_view b);

std::string sha256(std::string_view bytes);

} // namespace relay
