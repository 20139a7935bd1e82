// Small text helpers for what peers and the tunnel tool send us.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

/// Length of the code point at `pos` of valid UTF-8 text and its value.
size_t utf8_next(std::string_view text, size_t pos, char32_t& cp);

/// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

/// The prefix of `text` (valid UTF-8) before its first white-space character.
std::string_view until_space(std::string_view text);

/// A decimal 0..65535 with an optional leading "+", nothing else.
std::optional<uint16_t> parse_u16(std::string_view text);

}  // namespace rz
