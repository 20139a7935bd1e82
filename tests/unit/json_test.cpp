#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

using namespace rz;

TEST(Json, KeysAscendingAndNumberForms) {
    auto v = parse_json(R"({"b":1,"a":{"z":true,"B":null},"c":10.0,"d":0.45})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_text(*v), R"({"a":{"B":null,"z":true},"b":1,"c":10.0,"d":0.45})");
    Json j = Json::object();
    j["x"] = 10.0;
    j["n"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_text(j), R"({"n":null,"x":10.0})");
}

TEST(Json, NestingLimit) {
    auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse_json(nest(128)));
    EXPECT_FALSE(parse_json(nest(129)));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_json("\"" + std::string(500, '[') + "\""));
}

TEST(Json, WholeTextOnly) {
    EXPECT_TRUE(parse_json("  {\"a\":1}\n"));
    EXPECT_FALSE(parse_json("{\"a\":1} x"));
    EXPECT_FALSE(parse_json("hello"));
    EXPECT_FALSE(parse_json(""));
    EXPECT_TRUE(parse_json("7"));
}

TEST(Json, UnicodeTrim) {
    EXPECT_EQ(trim_unicode("  hi \t"), "hi");
    EXPECT_EQ(trim_unicode("\xc2\xa0" "a b" "\xe3\x80\x80"), "a b");  // U+00A0, U+3000
    EXPECT_EQ(trim_unicode("\xe2\x80\x8a" "x"), "x");                 // U+200A
    EXPECT_EQ(trim_unicode("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // U+200B is not white space
    EXPECT_TRUE(is_blank(" \n\r\t\xc2\x85"));
    EXPECT_FALSE(is_blank(" a "));
}

// Cut after N characters, never inside a multi-byte one; a broken byte
// counts as the one U+FFFD it becomes.
TEST(Json, Utf8PrefixCountsCharacters) {
    struct Case {
        std::string_view text;
        size_t chars;
        std::string_view want;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"", 3, ""},
        {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},                      // é t é
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80"},  // two emoji
        {"\xff\xfe" "ab", 3, "\xff\xfe" "a"},
        {"a\xe2\x82", 2, "a\xe2\x82"},  // a sequence cut short by the end is one character
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.chars), c.want) << c.text << " " << c.chars;
}
