// The typed merge address: trimming and normalising arbitrary text into a
// WebSocket URL and a peer key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "hub/merge_commands.hpp"
#include "fuzz_check.hpp"

namespace {

// Message text for failed checks in this fuzzer; the ws_frames fuzzer defines its own.
constexpr const char* kFailure = "merge address check failed";

// substr(0, n) clamps to the string's length, so a prefix longer than s compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size guard is needed because s.size() - p.size() would wrap around on a longer suffix and
// substr would then throw out_of_range.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Any input must trim to a subview that keeps every invariant below, whether or not it is valid
// UTF-8.
void check_trim(std::string_view text) {
    std::string_view t = rz::trim_unicode(text);
    // A view into the text, with only white space cut off at either end.
    CHECK(t.data() >= text.data() && t.data() + t.size() <= text.data() + text.size());
    // Offset of the trimmed view in the input, e.g. "  ab " gives start 2 and size 2, so the head
    // "  " and the tail from 4, " ", must both be blank.
    const size_t start = static_cast<size_t>(t.data() - text.data());
    CHECK(rz::is_blank(text.substr(0, start)));
    CHECK(rz::is_blank(text.substr(start + t.size())));
    // Trimming is idempotent: a second pass cuts nothing.
    CHECK(rz::trim_unicode(t) == t);
    // An all-blank input, the empty one included, trims to empty, and any other input keeps at
    // least one character.
    CHECK(rz::is_blank(text) == t.empty());
    // Cutting white space must never split a multi-byte sequence of a valid text.
    if (rz::is_valid_utf8(text)) CHECK(rz::is_valid_utf8(t));
}

// Either the address is refused or it becomes a ws/wss URL ending in /ws, plus a key that the URL
// carries.
void check_normalize(std::string_view text) {
    auto target = rz::normalize_merge_address(text);
    const size_t sep = text.find("://");
    if (!target) {
        // Only an unknown scheme is refused.
        CHECK(sep != std::string_view::npos);
        // The scheme is everything before the first "://".
        std::string_view scheme = text.substr(0, sep);
        CHECK(scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https");
        return;
    }
    const std::string& url = target->url;
    const std::string& key = target->peer_key;
    CHECK(starts_with(url, "ws://") || starts_with(url, "wss://"));
    CHECK(ends_with(url, "/ws"));
    if (sep != std::string_view::npos) {
        std::string_view scheme = text.substr(0, sep);
        CHECK(starts_with(url, (scheme == "ws" || scheme == "http") ? "ws://" : "wss://"));
        CHECK(key.find('/') == std::string::npos);
        // The key follows the URL's "://" directly.
        CHECK(starts_with(std::string_view(url).substr(url.find("://") + 3), key));
        // The URL is already normal: it maps to itself and the same key.
        auto again = rz::normalize_merge_address(url);
        CHECK(again && again->url == url && again->peer_key == key);
    } else {
        CHECK(key.find(':') != std::string::npos);
        CHECK(url == "ws://" + key + "/ws");
        if (key.find('/') == std::string::npos) {
            auto again = rz::normalize_merge_address(url);
            CHECK(again && again->url == url && again->peer_key == key);
        }
    }
    if (rz::is_valid_utf8(text)) CHECK(rz::is_valid_utf8(url) && rz::is_valid_utf8(key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_trim(text);
    // The trimmed text is normalised as well as the raw one, so addresses with and without
    // surrounding white space are both covered.
    check_normalize(rz::trim_unicode(text));
    check_normalize(text);
    return 0;
}
