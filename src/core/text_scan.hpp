// Small text helpers for what peers and the tunnel tool send us.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace rz {

/// The prefix of `text` (valid UTF-8) before its first white-space character.
std::string_view until_space(std::string_view text);

/// A decimal 0..65535 with an optional leading "+", nothing else.
std::optional<uint16_t> parse_u16(std::string_view text);

}  // namespace rz
