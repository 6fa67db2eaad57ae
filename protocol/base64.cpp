/*
 * Turns bytes into padded base64 text and back, three bytes to four characters. Both directions
 * pack a group into one integer and cut it at 6-bit or 8-bit borders. The decoder's lookup table
 * is computed at compile time from the encoder's alphabet, so the two can't drift apart. A single
 * bad character makes the whole decode return nothing.
 */
#include "base64.h"

#include <array>

namespace protocol {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> decodeTable() {
    std::array<signed char, 256> table{};
    // -1 marks every character outside the alphabet, "=" included, so padding is only accepted
    // where the decoder handles it apart.
    for (auto &entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}
constexpr auto reverse = decodeTable();
} // namespace

std::string toBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left, and the missing ones count as zero bits. "M" (0x4D) gives
    // 0x4D0000, whose top sextets are 19 and 16, hence "TQ==".
    if (const std::size_t rest = bytes.size() - i) {
        const unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=')
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    // Chunks stream through here at wire speed: one pass, written in place, no per-byte appends.
    std::string out(text.size() / 4 * 3, '\0');
    char *to = out.data();
    const auto *from = reinterpret_cast<const unsigned char *>(text.data());
    // A padded last group is left for after the loop, so a "=" in an earlier group meets -1 and is
    // refused.
    const std::size_t full = text.empty() ? 0 : text.size() - (pad ? 4 : 0);
    for (std::size_t i = 0; i < full; i += 4) {
        const int a = reverse[from[i]], b = reverse[from[i + 1]], c = reverse[from[i + 2]],
                  d = reverse[from[i + 3]];
        // Valid entries are 0 to 63, so the OR is negative exactly when at least one of them is
        // -1: one test for four characters.
        if ((a | b | c | d) < 0)
            return std::nullopt;
        const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
        to[0] = static_cast<char>(v >> 16);
        to[1] = static_cast<char>((v >> 8) & 255);
        to[2] = static_cast<char>(v & 255);
        to += 3;
    }
    if (pad) {
        const std::size_t i = full;
        const int a = reverse[from[i]], b = reverse[from[i + 1]];
        // With two "=" the third character is not looked up. "A===" still fails, because its
        // second character is a "=".
        const int c = pad == 2 ? 0 : reverse[from[i + 2]];
        if ((a | b | c) < 0)
            return std::nullopt;
        const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6;
        *to++ = static_cast<char>(v >> 16);
        if (pad == 1)
            *to++ = static_cast<char>((v >> 8) & 255);
    }
    // The buffer was sized for full groups; padding makes the result one or two bytes shorter
    // ("TQ==" reserves 3 and keeps 1).
    out.resize(std::size_t(to - out.data()));
    return out;
}

} // namespace protocol
