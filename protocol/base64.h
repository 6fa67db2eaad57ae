#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace protocol {

// Standard base64 with "=" padding, as tunnel messages carry bodies.
std::string toBase64(std::string_view bytes);
// Strict: rejects characters outside the alphabet, missing padding and stray bytes after it.
std::optional<std::string> fromBase64(std::string_view text);

} // namespace protocol
