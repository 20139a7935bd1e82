/*
 * JSON helpers shared by the hub. parse_json first runs a cheap scan rejecting nesting deeper than
 * kMaxJsonDepth, then parses with exceptions off, so bad input yields nothing instead of a throw.
 * to_text writes compact text, get_string reads a string field without throwing, and trim_unicode
 * with is_blank strips white space decoded from UTF-8.
 */
#include "hub/json.hpp"

#include <cstdint>

namespace rz {

namespace {

// Counts the deepest bracket nesting outside strings. The text need not be
// valid JSON: the parser decides that afterwards.
bool within_depth(std::string_view text) {
    // Stray closers can drive depth negative; only the upper limit is checked, malformed text
    // being left to the parser.
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skipping the escaped character keeps an escaped quote from ending the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // Checked at each opener, so the scan stops at the first bracket past the limit
                // without reading the rest.
                if (++depth > kMaxJsonDepth) return false;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return true;
}

// Decodes one UTF-8 code point at `i`; returns its length, or 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2-, 3- and 4-byte sequences; anything else,
    // continuation bytes included, is invalid. Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29
    // = U+00E9.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

bool is_unicode_space(uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    if (!within_depth(text)) return std::nullopt;
    // With exceptions off, invalid text yields a discarded value rather than a throw.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string to_text(const Json& value) {
    // Compact output with no indentation; invalid UTF-8 in strings is replaced instead of making
    // dump throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::string* get_string(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    // The pointer points into obj and is valid only while obj lives unchanged.
    return it->get_ptr<const std::string*>();
}

std::string_view trim_unicode(std::string_view text) {
    // Leading white space.
    size_t start = 0;
    while (start < text.size()) {
        uint32_t cp = 0;
        size_t n = decode_utf8(text, start, cp);
        // The leading scan stops at an invalid byte, so that byte is kept.
        if (n == 0 || !is_unicode_space(cp)) break;
        start += n;
    }
    // Trailing white space: walk code points from `start`, remembering where
    // the last non-space one ended.
    size_t end = start;
    size_t i = start;
    while (i < text.size()) {
        uint32_t cp = 0;
        size_t n = decode_utf8(text, i, cp);
        // In the trailing scan an invalid byte counts as one non-space character, so the result
        // keeps it.
        if (n == 0) n = 1, cp = 0xFFFD;
        i += n;
        if (!is_unicode_space(cp)) end = i;
    }
    // The result is a view into `text` and must not outlive it.
    return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace rz
