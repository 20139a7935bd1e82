/*
 * Decodes URL text with one percent-decoding routine. It serves path segments, where "+" stays
 * literal, and query strings, where "+" is a space and the result is forced to valid UTF-8 with
 * U+FFFD. parse_query splits on "&" and then on the first "=". The two header checks scan bytes
 * for control characters.
 */
#include "core/http_text.hpp"

#include "core/text_scan.hpp"
#include "core/utf8.hpp"

namespace rz {

namespace {

// Percent escapes, and "+" as a space when `plus_is_space`; a "%" not
// followed by two hex digits stays as it is.
std::string decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
                   hex_digit(s[i + 2]) >= 0) {
            // "%4A" gives 4 * 16 + 10 = 74, the byte 'J'; the bound i + 2 < s.size() leaves a "%"
            // with fewer than two following characters, as in "%4" at the end, as written.
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            // Skips the two hex digits; the loop's own ++i has passed the "%".
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Only form decoding is made lossy, since an escape such as "%FF" decodes to a byte that is not
// valid UTF-8 on its own.
std::string form_decode(std::string_view s) { return utf8_lossy(decode(s, true)); }

}  // namespace

std::string percent_decode(std::string_view s) { return decode(s, false); }

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // With no "&" left, the whole rest is the last pair and query becomes empty, ending the
        // loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // "a=1&&b=2" gives an empty pair between the ampersands, which is skipped.
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        // A pair without "=" maps its key to an empty value.
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        // Assignment overwrites, so "a=1&a=2" leaves a mapped to "2".
        out[std::move(key)] = std::move(value);
    }
    return out;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        // Bytes 0x80 and above pass, so UTF-8 text is accepted, while CR, LF and NUL are refused.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        // Unlike is_valid_header_value, this also refuses bytes 0x80 and above.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace rz
