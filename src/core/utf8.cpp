/*
 * Decodes UTF-8 one code point at a time in utf8_step, and every other function here builds on it:
 * validity checks, lossy replacement, error messages, white-space trimming and prefix cutting.
 * utf8_step rejects overlong forms, surrogates and values above U+10FFFF by narrowing the range
 * allowed for the second byte. It also reports how many bytes a broken sequence covers, so callers
 * replace or skip that sequence as one unit.
 */
#include "core/utf8.hpp"

namespace rz {

Utf8Step utf8_step(std::string_view s, size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    // pos must be below s.size(); nothing here checks it.
    unsigned char c = p[pos];
    if (c < 0x80) return {1, true, false, c};
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        // After 0xF0 the second byte must be at least 0x90, which rules out overlong four-byte
        // forms.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Stray continuation bytes and the lead bytes 0xC0, 0xC1 and 0xF5..0xFF get the default
        // step: one invalid byte, U+FFFD.
        return {};
    }
    size_t got = 0;
    while (got < need && pos + 1 + got < n) {
        unsigned char b = p[pos + 1 + got];
        // Only the first continuation byte has the narrowed range. A bad byte is not consumed, so
        // "\xE2\x28" gives a one-byte broken step and "(" is read next.
        if (b < (got == 0 ? lo : 0x80) || b > (got == 0 ? hi : 0xBF)) return {1 + got, false, false, 0xFFFD};
        cp = (cp << 6) | (b & 0x3F);
        ++got;
    }
    // Text ending mid-sequence: "\xE2\x82" at the end gives len 2 with truncated set.
    if (got < need) return {1 + got, false, true, 0xFFFD};
    return {need + 1, true, false, cp};
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // ASCII is skipped without calling utf8_step.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Utf8Step st = utf8_step(s, i);
        if (!st.valid) return false;
        i += st.len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Utf8Step st = utf8_step(s, i);
        if (st.valid) {
            out.append(s.substr(i, st.len));
        } else {
            // One three-byte U+FFFD replaces the whole broken prefix, however many bytes it spans.
            out += "\xEF\xBF\xBD";
        }
        i += st.len;
    }
    return out;
}

std::optional<std::string> utf8_error(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Utf8Step st = utf8_step(s, i);
        if (!st.valid) {
            // Indexes are byte offsets into s.
            if (st.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            return "invalid utf-8 sequence of " + std::to_string(st.len) + " bytes from index " +
                   std::to_string(i);
        }
        i += st.len;
    }
    return std::nullopt;
}

size_t utf8_next(std::string_view text, size_t pos, char32_t& cp) {
    Utf8Step st = utf8_step(text, pos);
    cp = st.cp;
    return st.len;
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

std::string_view trim_unicode(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        Utf8Step st = utf8_step(text, start);
        // A broken sequence stops the leading trim, since it is not white space.
        if (!st.valid || !is_unicode_space(st.cp)) break;
        start += st.len;
    }
    // Walk forward from `start`, remembering where the last code point that
    // is not white space ended.
    size_t end = start;
    // end moves only past code points that are not white space, so trailing spaces stay outside
    // the result; broken sequences count as non-space.
    for (size_t i = start; i < text.size();) {
        Utf8Step st = utf8_step(text, i);
        i += st.len;
        if (!st.valid || !is_unicode_space(st.cp)) end = i;
    }
    return text.substr(start, end - start);
}

std::string_view utf8_prefix(std::string_view text, size_t max_chars) {
    size_t end = 0;
    // Each step advances at least one byte and never past the end, even for a truncated sequence,
    // so end stays within text.
    for (size_t n = 0; n < max_chars && end < text.size(); ++n) end += utf8_step(text, end).len;
    return text.substr(0, end);
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace rz
