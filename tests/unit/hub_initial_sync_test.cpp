#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/hub_fixture.hpp"
#include "hub/initial_sync.hpp"

using namespace rz;
using namespace rz::test;

TEST(InitialSync, EmptyHubSendsNothing) {
    HubFixture f;
    EXPECT_TRUE(initial_sync_messages(f.st(), HubFixture::session(1, false)).empty());
}

TEST(InitialSync, OfflineSourceReplaysInOrderThenGreysOut) {
    HubFixture f;
    auto src = f.add_source(10, "cam");
    SourceEntry& e = f.st().source_registry.at("cam");
    e.shared_message = Json{{"type", "shared"}, {"v", 1}};
    e.component_order = {"s0:b", "s0:ghost", "s0:a"};  // ghost has no registration
    e.components["s0:a"] = Json{{"id", "s0:a"}, {"type", "register"}};
    e.components["s0:b"] = Json{{"id", "s0:b"}, {"type", "register"}};
    e.update_states["s0:a"] = Json{{"value", 3}};
    e.arrows["s0:ar"] = Json{{"id", "s0:ar"}, {"type", "arrow"}};
    e.api_shapes["s0:sh"] = Json{{"id", "s0:sh"}, {"type", "shape"}};
    e.graveyard_items = Json{{"items", Json::array()}, {"type", "graveyard_update"}};
    e.drawn_shapes.put("s0:z", Json{{"id", "s0:z"}});
    e.drawn_shapes.put("s0:m", Json{{"id", "s0:m"}});
    f.drop_source(10, "cam", src);

    auto out = initial_sync_messages(f.st(), HubFixture::session(1, false));
    std::vector<std::string> expected = {
        R"({"type":"shared","v":1})",
        R"({"id":"s0:b","type":"register"})",
        R"({"id":"s0:a","type":"register"})",
        R"({"id":"s0:a","payload":{"value":3},"type":"update"})",
        R"({"id":"s0:ar","type":"arrow"})",
        R"({"id":"s0:sh","type":"shape"})",
        R"({"items":[],"type":"graveyard_update"})",
        R"({"diff":{"added":{"s0:m":{"id":"s0:m"},"s0:z":{"id":"s0:z"}},"removed":{},"updated":{}},"type":"draw"})",
        R"({"id":"s0:b","payload":{"opacity":0.45,"operable":false},"type":"update"})",
        R"({"id":"s0:ghost","payload":{"opacity":0.45,"operable":false},"type":"update"})",
        R"({"id":"s0:a","payload":{"opacity":0.45,"operable":false},"type":"update"})",
        R"({"sources":[{"label":"cam","offset":[0.0,0.0],"sid":"s0","status":"offline","uri":"dialin:cam"}],"type":"merge_sources"})",
    };
    EXPECT_EQ(out, expected);
}

TEST(InitialSync, RolesFilterRegistrationsAndTheirUpdates) {
    HubFixture f;
    f.add_source(10, "cam");
    SourceEntry& e = f.st().source_registry.at("cam");
    e.component_order = {"s0:p"};
    e.components["s0:p"] = parse_json(R"({"id":"s0:p","roles":["admin"],"type":"register"})").value();
    e.update_states["s0:p"] = Json{{"v", 1}};

    struct Case {
        std::optional<std::string> role;
        bool gets_panel;
    } cases[] = {
        {std::nullopt, false},
        {std::string("user"), false},
        {std::string("Admin"), false},
        {std::string("admin"), true},
    };
    for (const auto& c : cases) {
        auto out = initial_sync_messages(f.st(), HubFixture::session(1, false, {}, c.role));
        bool panel = false, update = false;
        for (const auto& t : out) {
            panel |= t.find(R"("type":"register")") != std::string::npos;
            update |= t.find(R"("payload":{"v":1})") != std::string::npos;
        }
        EXPECT_EQ(panel, c.gets_panel) << c.role.value_or("<none>");
        EXPECT_EQ(update, c.gets_panel) << c.role.value_or("<none>");
    }
}

TEST(InitialSync, SourceGetsNoDrawingsAndNotItsOwnEntry) {
    HubFixture f;
    f.add_source(10, "cam");
    f.add_source(11, "mic");
    SourceEntry& cam = f.st().source_registry.at("cam");
    cam.component_order = {"s0:p"};
    cam.components["s0:p"] = Json{{"id", "s0:p"}, {"type", "register"}};
    cam.drawn_shapes.put("s0:d", Json{{"id", "s0:d"}});
    SourceEntry& mic = f.st().source_registry.at("mic");
    mic.component_order = {"s1:q"};
    mic.components["s1:q"] = Json{{"id", "s1:q"}, {"type", "register"}};
    f.st().canvas.put("h1", Json{{"id", "h1"}});

    auto out = initial_sync_messages(f.st(), HubFixture::session(11, true, "mic"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], R"({"id":"s0:p","type":"register"})");
    EXPECT_EQ(parse_json(out[1]).value()["type"], "merge_sources");

    // A viewer gets both entries, the drawing and the host canvas last
    // before the source list.
    auto vout = initial_sync_messages(f.st(), HubFixture::session(1, false));
    ASSERT_GE(vout.size(), 2u);
    EXPECT_EQ(vout[vout.size() - 2],
              R"({"diff":{"added":{"h1":{"id":"h1"}},"removed":{},"updated":{}},"type":"draw"})");
    int draws = 0;
    for (const auto& t : vout) draws += t.find(R"("type":"draw")") != std::string::npos;
    EXPECT_EQ(draws, 2);
}
