/*
 * Small parsers over string views. They find the first Unicode white space by stepping through
 * UTF-8 code points, lower ASCII case, read a decimal port with range checks, and read one hex
 * digit.
 */
#include "core/text_scan.hpp"

#include <cctype>

namespace rz {

std::string_view until_space(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        // Stepping a whole code point at a time finds multi-byte spaces such as U+3000 and never
        // tests a byte inside another character.
        size_t len = utf8_next(text, i, cp);
        if (is_unicode_space(cp)) break;
        i += len;
    }
    return text.substr(0, i);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<uint16_t> parse_port(std::string_view t) {
    // A lone "+" leaves an empty view and returns nothing.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Checked after every digit, so "99999999999" returns at its fifth digit, before v can
        // overflow.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace rz
