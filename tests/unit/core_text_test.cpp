/*
 * Table checks of two scanners: parse_port accepts an optional single plus and decimal digits up
 * to 65535, and hex_digit maps digits and both letter cases to their values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/text_scan.hpp"

namespace rz {
namespace {

TEST(ParsePort, AcceptsDecimalsUpTo65535) {
    struct Case {
        std::string_view text;
        std::optional<uint16_t> port;
    };
    // Leading zeros pass ("00080" is 80), while blanks, a minus, a doubled plus, letters and a 0x
    // prefix all fail.
    const Case cases[] = {
        {"0", 0},       {"80", 80},          {"+8080", 8080},       {"00080", 80},
        {"65535", 65535}, {"65536", std::nullopt}, {"99999999999", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"-1", std::nullopt},
        {" 80", std::nullopt}, {"80 ", std::nullopt}, {"8o", std::nullopt}, {"0x50", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

TEST(HexDigit, BothCasesAndNothingElse) {
    EXPECT_EQ(hex_digit('0'), 0);
    EXPECT_EQ(hex_digit('9'), 9);
    EXPECT_EQ(hex_digit('a'), 10);
    EXPECT_EQ(hex_digit('F'), 15);
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hex_digit(c), -1) << int(c);
}

}  // namespace
}  // namespace rz
