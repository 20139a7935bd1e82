// JSON values as the hub keeps and sends them: objects hold their keys in
// ascending byte order, text is written compactly.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace rz {

using Json = nlohmann::json;

/// Deepest nesting of arrays and objects that a parsed text may have.
inline constexpr int kMaxJsonDepth = 128;

/// Parses one whole JSON text (white space around it allowed, nothing else
/// after it). Nothing when the text is not JSON or nests deeper than
/// kMaxJsonDepth levels. Never throws.
std::optional<Json> parse_json(std::string_view text);

/// Compact text of a value; invalid UTF-8 inside strings is replaced.
std::string to_text(const Json& value);

/// The string member `key` of an object, or nullptr.
const std::string* get_string(const Json& obj, std::string_view key);

/// `text` as a JSON string, or null when there is none.
Json text_or_null(const std::optional<std::string>& text);


}  // namespace rz
