// UTF-8 checks, lossy decoding and Unicode white space, in one place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

/// One step over `s` at `pos`: a valid sequence (`valid`, its length and
/// code point) or the longest broken prefix there (at least one byte), which
/// `truncated` marks when it runs into the end of the text.
struct Utf8Step {
    size_t len = 1;
    bool valid = false;
    bool truncated = false;
    char32_t cp = 0xFFFD;
};
Utf8Step utf8_step(std::string_view s, size_t pos);

/// Strict validity: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

/// `s` with every broken sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);

/// Nothing for valid text; otherwise a description of the first broken
/// sequence and its index.
std::optional<std::string> utf8_error(std::string_view s);

/// Length of the code point at `pos` and its value (U+FFFD for a broken one).
size_t utf8_next(std::string_view text, size_t pos, char32_t& cp);

/// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

/// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

/// The first `max_chars` characters of `text` (all of it when shorter),
/// cut where a character ends; a broken sequence counts as one character,
/// as it is written as one U+FFFD.
std::string_view utf8_prefix(std::string_view text, size_t max_chars);

/// True when `text` is empty once trimmed of Unicode white space.
bool is_blank(std::string_view text);

}  // namespace rz
