// Small text helpers: white space, ASCII case, port numbers, hexadecimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace rz {

/// The prefix of `text` (valid UTF-8) before its first white-space character.
std::string_view until_space(std::string_view text);

/// `text` with its ASCII letters in lower case, every other byte as it is:
/// header values and host names, whose case does not count.
std::string ascii_lower(std::string_view text);

/// A port number: decimal 0..65535, one leading "+" and leading zeros
/// allowed, nothing else.
std::optional<uint16_t> parse_port(std::string_view text);

/// The value of a hexadecimal digit (either case), or -1.
int hex_digit(char c);

}  // namespace rz
