/*
 * Decodes UTF-8 one code point at a time, tests for Unicode white space, cuts text at its first
 * white space using both, and parses decimals up to 65535.
 */
#include "hosting/text_scan.hpp"

namespace rz {

namespace {

size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

size_t utf8_next(std::string_view s, size_t pos, char32_t& cp) {
    auto lead = static_cast<unsigned char>(s[pos]);
    size_t len = sequence_length(lead);
    // A byte starting no sequence, or a sequence cut off by the end, yields its own value and
    // length 1, so scans always advance.
    if (len <= 1 || pos + len > s.size()) {
        cp = lead;
        return 1;
    }
    // The mask keeps the lead's payload bits: for C3 A9, len 2 gives 0x1F, so cp = (0x03 << 6) |
    // 0x29 = 0xE9.
    cp = lead & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    return len;
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view until_space(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        size_t len = utf8_next(text, i, cp);
        if (is_unicode_space(cp)) break;
        i += len;
    }
    return text.substr(0, i);
}

std::optional<uint16_t> parse_u16(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so "65536" fails; "+" alone is empty after the sign and fails
        // too.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

}  // namespace rz
