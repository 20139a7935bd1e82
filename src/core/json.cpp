/*
 * Wraps nlohmann::json parsing and output. A cheap pre-scan rejects text nested deeper than
 * kMaxJsonDepth before the library parses it with exceptions off, and output replaces invalid
 * UTF-8 instead of throwing. The other helpers read a string member or turn an optional string
 * into a JSON value.
 */
#include "core/json.hpp"


namespace rz {

namespace {

// Counts the deepest bracket nesting outside strings. The text need not be
// valid JSON: the parser decides that afterwards.
bool within_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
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
                // "[[1]]" peaks at depth 2; a run of 129 opening brackets fails at the 129th.
                if (++depth > kMaxJsonDepth) return false;
                break;
            case ']':
            // An unmatched closer only lowers the count; the parser rejects such text afterwards.
            case '}': --depth; break;
            default: break;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    if (!within_depth(text)) return std::nullopt;
    // With allow_exceptions false the library returns a discarded value on bad input instead of
    // throwing; the null callback filters nothing.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string to_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

const std::string* get_string(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    // The pointer points into obj and is valid only while obj lives unchanged.
    return it->get_ptr<const std::string*>();
}

}  // namespace rz
