/*
 * Tests how startup treats the listening host: whether the UI is hosted by default, how the
 * address is shown to the user, and the form of the run id.
 */
#include <gtest/gtest.h>

#include "server/config.hpp"
#include "server/startup.hpp"

namespace rz {
namespace {

TEST(Startup, HostingControlAndDisplayAddressByHost) {
    struct Case {
        const char* host;
        bool hosting;
        const char* shown;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1:8080"},
        {"127.0.0.2", true, "127.0.0.2:8080"},
        {"127.255.1.9", true, "127.255.1.9:8080"},
        {"::1", true, "[::1]:8080"},
        {"0.0.0.0", false, "127.0.0.1:8080"},
        {"::", false, "127.0.0.1:8080"},
        {"::ffff:127.0.0.1", false, "[::ffff:127.0.0.1]:8080"},
        {"10.0.0.5", false, "10.0.0.5:8080"},
        {"FE80::A", false, "[fe80::a]:8080"},
        {"128.0.0.1", false, "128.0.0.1:8080"},
    };
    for (const auto& c : cases) {
        auto host = parse_host(c.host);
        ASSERT_TRUE(host) << c.host;
        EXPECT_EQ(default_ui_hosting(*host), c.hosting) << c.host;
        EXPECT_EQ(display_address(*host, 8080), c.shown) << c.host;
    }
}

TEST(Startup, RunIdIsLowercaseHex) {
    std::string id = make_run_id();
    EXPECT_FALSE(id.empty());
    // Only lowercase hex digits are allowed, with no prefix or separators.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_NE(id[0], '0');
}

}  // namespace
}  // namespace rz
