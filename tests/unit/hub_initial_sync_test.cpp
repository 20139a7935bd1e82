/*
 * Checks initial_sync_messages, which builds the ordered texts a connecting session is sent to
 * catch up on the hub, and checks the shared draw frames a join queues. Each test builds state
 * through HubFixture, fills a source's SourceEntry maps directly and compares the produced texts,
 * in order where order matters. A viewer gets each source's stored messages, greying updates for
 * an offline source, and the drawings, with a merge_sources list last. Role filtering and what a
 * source session receives are checked on the same path. The last two tests go through
 * join_connection and prepare_initial_sync and compare frames by address.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/hub_fixture.hpp"
#include "hub/initial_sync.hpp"
#include "hub/source_dispatch.hpp"
#include "hub/viewer_dispatch.hpp"

using namespace rz;
using namespace rz::test;

TEST(InitialSync, EmptyHubSendsNothing) {
    HubFixture f;
    // With no sources and an empty canvas the list is empty: not even a merge_sources message is
    // produced.
    EXPECT_TRUE(initial_sync_messages(f.st(), HubFixture::session(1, ConnKind::Viewer)).empty());
}

TEST(InitialSync, OfflineSourceReplaysInOrderThenGreysOut) {
    HubFixture f;
    auto src = f.add_source(10, "cam");
    // The entry is looked up by its label; its sid is s0, the prefix the test gives every stored
    // id.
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
    // Dropping the source marks it offline but keeps its entry, so the sync below still replays
    // everything stored above.
    f.drop_source(10, "cam", src);

    auto out = initial_sync_messages(f.st(), HubFixture::session(1, ConnKind::Viewer));
    // The expected order is the shared message, then registrations in component_order (the ghost,
    // having none, is skipped), then the stored update wrapped as type update with a payload.
    // Arrows, API shapes and the graveyard follow, then one draw diff with the drawn ids sorted
    // (s0:m before s0:z). After that comes one greying update per id in component_order, ghost
    // included, and the source list last.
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

    // Role matching is exact and case-sensitive: Admin is refused, and a session with no role is
    // refused too.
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
        // The state is built once and every case reads the same stored registration, changing only
        // the session's role.
        auto out = initial_sync_messages(f.st(), HubFixture::session(1, ConnKind::Viewer, {}, c.role));
        bool panel = false, update = false;
        for (const auto& t : out) {
            // A refused registration must also withhold its stored update, so both flags must
            // match gets_panel.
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

    // The source session mic gets cam's registration and the source list only: not its own s1:q,
    // not cam's drawing and not the host canvas, hence exactly two texts.
    auto out = initial_sync_messages(f.st(), HubFixture::session(11, ConnKind::Source, "mic"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], R"({"id":"s0:p","type":"register"})");
    EXPECT_EQ(parse_json(out[1]).value()["type"], "merge_sources");

    // A viewer gets both entries, the drawing and the host canvas last
    // before the source list.
    auto vout = initial_sync_messages(f.st(), HubFixture::session(1, ConnKind::Viewer));
    ASSERT_GE(vout.size(), 2u);
    // Two draws are counted for the viewer, one for cam's drawn shapes and one for the host canvas
    // h1; only the canvas's position is fixed here.
    EXPECT_EQ(vout[vout.size() - 2],
              R"({"diff":{"added":{"h1":{"id":"h1"}},"removed":{},"updated":{}},"type":"draw"})");
    int draws = 0;
    for (const auto& t : vout) draws += t.find(R"("type":"draw")") != std::string::npos;
    EXPECT_EQ(draws, 2);
}

namespace {

// A viewer joined as its session joins it, with what it was queued.
std::shared_ptr<Outbox> newcomer(HubFixture& f, uint64_t id) {
    Joining j;
    j.identity = HubFixture::session(id, ConnKind::Viewer);
    j.outbox = new_outbox();
    // join_connection runs with the state mutex held, as a session would call it; the guard
    // releases it on return.
    std::lock_guard lk(f.sp->mu);
    join_connection(f.st(), j);
    return j.outbox;
}

// The frame of the "draw" among what `ob` was queued; null when none.
std::shared_ptr<const Frame> queued_draw(const std::shared_ptr<Outbox>& ob, const std::string& holding) {
    // drain empties the outbox, so each message is seen once. Only messages that carry a frame are
    // considered, and the text match on holding picks one layer's draw out of several.
    for (const auto& m : ob->drain()) {
        if (m.frame && m.payload().find(R"("type":"draw")") != std::string_view::npos &&
            m.payload().find(holding) != std::string_view::npos)
            return m.frame;
    }
    return nullptr;
}

}  // namespace

// A layer's drawing is encoded once per version: every newcomer that joins
// while it is current is queued the same frame; a change makes a new one.
TEST(InitialSync, NewcomersShareOneDrawingFramePerVersion) {
    HubFixture f;
    auto painter = f.add_viewer(1);
    auto src = f.add_source(10, "cam");
    // Viewer 1 draws h on the host canvas and source cam draws d, stored as s0:d, giving two
    // layers with one version each.
    handle_client_message(f.sp, 1, parse_json(R"({"type":"draw","diff":{"added":{"h":{"id":"h"}}}})").value());
    handle_source_message(f.sp, "cam", 10, parse_json(R"({"type":"draw","diff":{"added":{"d":{}}}})").value());

    // For each layer, two newcomers must get the same Frame object, compared by address rather
    // than by text; both then leave before the next layer is checked.
    for (const char* holding : {R"("h":)", R"("s0:d":)"}) {
        auto a = queued_draw(newcomer(f, 2), holding);
        auto b = queued_draw(newcomer(f, 3), holding);
        ASSERT_TRUE(a && b) << holding;
        EXPECT_EQ(a.get(), b.get()) << holding;
        f.leave(2);
        f.leave(3);
    }
    // These frames are the reference for the version checks below.
    auto host_before = queued_draw(newcomer(f, 4), R"("h":)");
    auto cam_before = queued_draw(newcomer(f, 5), R"("s0:d":)");

    handle_client_message(f.sp, 1, parse_json(R"({"type":"draw","diff":{"added":{"h2":{}}}})").value());
    auto host_after = queued_draw(newcomer(f, 6), R"("h2":)");
    ASSERT_TRUE(host_after);
    // Adding h2 makes a new version of the host layer, so newcomer 6 gets a new frame whose text
    // holds both h and h2.
    EXPECT_NE(host_after.get(), host_before.get());
    // The source's layer did not change: its frame is still the one.
    EXPECT_EQ(queued_draw(newcomer(f, 7), R"("s0:d":)").get(), cam_before.get());
    EXPECT_EQ(host_after->payload(),
              R"({"diff":{"added":{"h":{"id":"h"},"h2":{}},"removed":{},"updated":{}},"type":"draw"})");
}

// Before a newcomer joins, the drawings it will be sent are built outside
// the lock and kept; the join then queues that frame rather than build one.
TEST(InitialSync, PreparedBeforeTheJoinAndQueuedByIt) {
    HubFixture f;
    f.add_viewer(1);
    handle_client_message(f.sp, 1, parse_json(R"({"type":"draw","diff":{"added":{"h":{"id":"h"}}}})").value());
    // No viewer has joined since the draw, so no sync frame exists yet.
    ASSERT_FALSE(f.st().canvas.current_sync_frame());

    // A source is sent no drawings: nothing is built for it.
    prepare_initial_sync(f.sp, HubFixture::session(9, ConnKind::Source, "mic"));
    EXPECT_FALSE(f.st().canvas.current_sync_frame());

    prepare_initial_sync(f.sp, HubFixture::session(2, ConnKind::Viewer));
    auto built = f.st().canvas.current_sync_frame();
    ASSERT_TRUE(built);
    // The join queues the very frame that prepare_initial_sync built, compared by address.
    EXPECT_EQ(queued_draw(newcomer(f, 2), R"("h":)").get(), built.get());
}
