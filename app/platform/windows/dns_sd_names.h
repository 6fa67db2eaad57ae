#pragma once

#include <string>
#include <string_view>
#include <utility>

// DNS-SD instance names as the Windows DNS service takes and reports them, without Qt.
namespace dnssd {

// Longest instance label in bytes of UTF-8 (RFC 6763, section 4.1.1).
inline constexpr size_t maxInstanceLabelBytes = 63;

// The label cut to 63 bytes at a character boundary, with dots and backslashes escaped, then "." type
// and ".local": "Anna's PC" and "_sendwick._tcp" give "Anna's PC._sendwick._tcp.local".
std::string instanceName(std::string_view label, std::string_view type);
// The unescaped instance label and the rest ("_type._tcp.local") of a full instance name; "\." and
// "\\" and decimal escapes ("\032") are undone.
std::pair<std::string, std::string> splitInstanceName(std::string_view fullName);

} // namespace dnssd
