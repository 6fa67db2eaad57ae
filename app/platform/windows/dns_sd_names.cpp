/*
 * Builds and takes apart full DNS-SD instance names, working byte by byte on UTF-8 text.
 * instanceName escapes what splitInstanceName undoes, so that a dot inside a label isn't taken for
 * its end.
 */
#include "dns_sd_names.h"

namespace dnssd {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view clipUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    // With 62 ASCII bytes and a two-byte character, text[63] is a continuation byte, so end goes
    // back to 62 and the whole character is dropped.
    size_t end = maxBytes;
    // Step back over continuation bytes so that the cut falls before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

std::string instanceName(std::string_view label, std::string_view type) {
    std::string name;
    // The limit counts bytes before escaping, so the escaped label may be longer than 63.
    for (const char c : clipUtf8(label, maxInstanceLabelBytes)) {
        if (c == '.' || c == '\\')
            name += '\\';
        name += c;
    }
    name += '.';
    name += type;
    name += ".local";
    return name;
}

std::pair<std::string, std::string> splitInstanceName(std::string_view fullName) {
    std::string label;
    size_t i = 0;
    for (; i < fullName.size(); ++i) {
        const char c = fullName[i];
        if (c == '.')
            break;
        if (c == '\\' && i + 1 < fullName.size()) {
            if (i + 3 < fullName.size() && isDigit(fullName[i + 1]) && isDigit(fullName[i + 2]) &&
                isDigit(fullName[i + 3])) {
                const int code =
                    (fullName[i + 1] - '0') * 100 + (fullName[i + 2] - '0') * 10 + (fullName[i + 3] - '0');
                // An escape above 255 is no byte: of "\300" only the backslash goes and "300"
                // stays.
                if (code <= 255) {
                    label += char(code);
                    i += 3;
                    continue;
                }
            }
            label += fullName[++i];
            continue;
        }
        label += c;
    }
    return {label, i < fullName.size() ? std::string(fullName.substr(i + 1)) : std::string()};
}

} // namespace dnssd
