/*
 * Checks how query strings become key-value maps and how broken UTF-8 is replaced.
 */
#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "server/http_types.hpp"

namespace rz {
namespace {

using Map = std::map<std::string, std::string>;

TEST(ParseQuery, Cases) {
    // Repeated keys keep the last value, a plus turns to a space, empty pieces vanish, only the
    // first equals sign splits, and escapes that do not parse stay as written.
    const std::pair<const char*, Map> cases[] = {
        {"", {}},
        {"source=a", {{"source", "a"}}},
        {"source=a&source=b", {{"source", "b"}}},
        {"vname=J+D", {{"vname", "J D"}}},
        {"x=%41", {{"x", "A"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"flag", {{"flag", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"k%20y=v", {{"k y", "v"}}},
        {"bad=%zz%4", {{"bad", "%zz%4"}}},
        {"u=%ff", {{"u", "\xef\xbf\xbd"}}},
        {"u=a%c3", {{"u", "a\xef\xbf\xbd"}}},
        {"u=%e2%82%ac", {{"u", "\xe2\x82\xac"}}},
        {"=v", {{"", "v"}}},
    };
    for (const auto& [q, want] : cases) EXPECT_EQ(parse_query(q), want) << q;
}

// A broken sequence costs one replacement, as the cut-short first case shows, yet the last case
// still gives three.
TEST(Utf8Lossy, OneReplacementPerBrokenSequence) {
    EXPECT_EQ(utf8_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");
    EXPECT_EQ(utf8_lossy("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace rz
