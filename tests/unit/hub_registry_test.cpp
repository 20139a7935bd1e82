/*
 * Tests the source registry through HubFixture: sids handed out per label, ownership of an entry
 * by the connection's outbox, greying out content on disconnect, retracting stored content when
 * the label reconnects, take-over by a newer connection and the merge_sources list that viewers
 * receive. give_content fills an entry directly, as if the source had already sent its messages.
 * Viewer outboxes are read with texts or messages; some calls exist only to clear earlier messages
 * so the following check sees just the messages sent after it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../support/hub_fixture.hpp"
#include "hub/fanout.hpp"
#include "hub/registry.hpp"

using namespace rz;
using namespace rz::test;

namespace {

// Puts content on an entry as the source side would have stored it.
void give_content(SourceEntry& e, bool with_drawing) {
    // Every stored id carries the entry's sid and a colon, e.g. "s0:a".
    const std::string p = e.sid + ":";
    // Order is b before a on purpose, so the checks prove grey-out and retraction follow
    // component_order, not the map's key order.
    e.component_order = {p + "b", p + "a"};
    e.components[p + "a"] = Json{{"id", p + "a"}, {"type", "register"}};
    e.components[p + "b"] = Json{{"id", p + "b"}, {"type", "register"}};
    e.arrows[p + "arr"] = Json{{"id", p + "arr"}, {"type", "arrow"}};
    e.api_shapes[p + "sh"] = Json{{"id", p + "sh"}, {"type", "shape"}};
    // Drawings are optional so a test can check that no draw message is made without them.
    if (with_drawing) {
        e.drawn_shapes.put(p + "d1", Json{{"id", p + "d1"}});
        e.drawn_shapes.put(p + "d2", Json{{"id", p + "d2"}});
    }
    e.shared_message = Json{{"type", "shared"}};
    e.update_states[p + "a"] = Json{{"v", 1}};
}

}  // namespace

// Labels get s0, s1 in order of first registration; a returning label reuses its sid and
// next_source_number stays at 2.
TEST(Registry, SourceIdsCountUpAndSurviveReconnection) {
    HubFixture f;
    auto cam = f.add_source(10, "cam");
    auto mic = f.add_source(11, "mic");
    EXPECT_EQ(f.sid_of("cam"), "s0");
    EXPECT_EQ(f.sid_of("mic"), "s1");
    EXPECT_EQ(f.st().source_labels.at("s0"), "cam");
    EXPECT_EQ(f.st().source_labels.at("s1"), "mic");

    f.drop_source(10, "cam", cam);
    f.add_source(12, "cam");
    EXPECT_EQ(f.sid_of("cam"), "s0");
    // Reconnecting cam consumed no new number.
    EXPECT_EQ(f.st().next_source_number, 2u);
}

// The source connection is recorded with its outbox and kind Source, and the registry entry is
// owned by that same outbox.
TEST(Registry, RegisterEntersTheOutboxAndOwnsTheEntry) {
    HubFixture f;
    auto ob = f.add_source(42, "cam");
    ASSERT_EQ(f.st().connections.count(42), 1u);
    EXPECT_EQ(f.st().connections.at(42).outbox, ob);
    const SourceEntry& e = f.st().source_registry.at("cam");
    EXPECT_TRUE(e.live());
    EXPECT_EQ(e.owner_outbox, ob);
    // A source is never a viewer and gets none of the viewers' messages.
    EXPECT_EQ(f.st().connections.at(42).kind, ConnKind::Source);
    f.add_viewer(1);
    {
        // Direct calls to fan_out take the hub's mutex first, as they touch the shared state
        // outside the fixture helpers.
        std::lock_guard lk(f.sp->mu);
        fan_out(f.st(), Audience::viewers(), "to viewers");
    }
    EXPECT_TRUE(texts(ob).empty());
}

// With no content, connecting and dropping each send only the list, whose status flips from live
// to offline; uri is "dialin:" plus the label and offset defaults to [0.0,0.0].
TEST(Registry, EmptySourceSendsOnlyTheSourceList) {
    HubFixture f;
    auto v = f.add_viewer(1);
    auto src = f.add_source(10, "cam");
    EXPECT_EQ(texts(v), (std::vector<std::string>{
        R"({"sources":[{"label":"cam","offset":[0.0,0.0],"sid":"s0","status":"live","uri":"dialin:cam"}],"type":"merge_sources"})"}));
    f.drop_source(10, "cam", src);
    EXPECT_EQ(texts(v), (std::vector<std::string>{
        R"({"sources":[{"label":"cam","offset":[0.0,0.0],"sid":"s0","status":"offline","uri":"dialin:cam"}],"type":"merge_sources"})"}));
}

// Dropping keeps content and sends one grey update per panel (opacity 0.45, not operable) in
// component order, then the list. Reconnecting sends removals for panels, arrows and shapes, one
// draw removing all drawings, then the list, and empties the entry.
TEST(Registry, DisconnectGreysOutAndReconnectRetracts) {
    HubFixture f;
    auto v = f.add_viewer(1);
    auto src = f.add_source(10, "cam");
    give_content(f.st().source_registry.at("cam"), true);
    // Clears the registration messages so only the drop's messages are counted.
    texts(v);

    f.drop_source(10, "cam", src);
    const SourceEntry& e = f.st().source_registry.at("cam");
    EXPECT_FALSE(e.live());
    EXPECT_EQ(e.owner_outbox, nullptr);
    EXPECT_EQ(e.components.size(), 2u);  // content stays while offline
    auto grey = texts(v);
    ASSERT_EQ(grey.size(), 3u);
    EXPECT_EQ(grey[0], R"({"id":"s0:b","payload":{"opacity":0.45,"operable":false},"type":"update"})");
    EXPECT_EQ(grey[1], R"({"id":"s0:a","payload":{"opacity":0.45,"operable":false},"type":"update"})");
    EXPECT_NE(grey[2].find(R"("status":"offline")"), std::string::npos);

    f.add_source(11, "cam");
    auto back = messages(v);
    // Panels in order, then the arrow and the shape, then one draw taking
    // the drawings off, then the list with the source live again.
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(to_text(back[0]), R"({"id":"s0:b","type":"remove"})");
    EXPECT_EQ(to_text(back[1]), R"({"id":"s0:a","type":"remove"})");
    EXPECT_EQ(to_text(back[2]), R"({"id":"s0:arr","type":"remove"})");
    EXPECT_EQ(to_text(back[3]), R"({"id":"s0:sh","type":"remove"})");
    EXPECT_EQ(to_text(back[4]),
              R"({"diff":{"added":{},"removed":{"s0:d1":{},"s0:d2":{}},"updated":{}},"type":"draw"})");
    EXPECT_EQ(back[5]["sources"][0]["status"], "live");

    const SourceEntry& again = f.st().source_registry.at("cam");
    EXPECT_TRUE(again.component_order.empty());
    EXPECT_TRUE(again.components.empty());
    EXPECT_TRUE(again.update_states.empty());
    EXPECT_TRUE(again.arrows.empty());
    EXPECT_TRUE(again.api_shapes.empty());
    EXPECT_TRUE(again.drawn_shapes.empty());
    EXPECT_FALSE(again.shared_message.has_value());
}

// Offsets set while registered survive the drop and show in the list sent on reconnection.
TEST(Registry, ReattachKeepsIdAndOffset) {
    HubFixture f;
    auto src = f.add_source(10, "cam");
    f.st().source_registry.at("cam").offset_x = 30;
    f.st().source_registry.at("cam").offset_y = -5.5;
    f.drop_source(10, "cam", src);
    auto v = f.add_viewer(1);
    f.add_source(11, "cam");
    EXPECT_EQ(texts(v), (std::vector<std::string>{
        R"({"sources":[{"label":"cam","offset":[30.0,-5.5],"sid":"s0","status":"live","uri":"dialin:cam"}],"type":"merge_sources"})"}));
}

// The second connection for cam takes ownership; the first connection's end must neither send
// anything nor take the source offline, and only the owner's end does.
TEST(Registry, TakeOverSurvivesTheOlderConnectionsEnd) {
    HubFixture f;
    auto v = f.add_viewer(1);
    auto first = f.add_source(10, "cam");
    auto second = f.add_source(11, "cam");
    EXPECT_EQ(f.st().source_registry.at("cam").owner_outbox, second);
    texts(v);

    f.drop_source(10, "cam", first);
    EXPECT_TRUE(texts(v).empty());
    EXPECT_TRUE(f.st().source_registry.at("cam").live());
    EXPECT_EQ(f.st().source_registry.at("cam").owner_outbox, second);

    f.drop_source(11, "cam", second);
    EXPECT_FALSE(f.st().source_registry.at("cam").live());
}

// Ownership is checked by outbox identity: an unknown label, or a fresh outbox for cam, releases
// nothing and sends nothing. A second drop of an already offline source is silent too.
TEST(Registry, ReleaseOfUnknownOrOwnerlessLabelDoesNothing) {
    HubFixture f;
    auto v = f.add_viewer(1);
    auto src = f.add_source(10, "cam");
    texts(v);
    {
        std::lock_guard lk(f.sp->mu);
        release_source_owner(f.st(), "nobody", src);
        // Same content but another object: not the owner.
        release_source_owner(f.st(), "cam", new_outbox());
    }
    EXPECT_TRUE(texts(v).empty());
    f.drop_source(10, "cam", src);
    texts(v);
    f.drop_source(10, "cam", src);  // already offline
    EXPECT_TRUE(texts(v).empty());
}

// An empty registry still yields a list message with an empty sources array.
TEST(Registry, SourceListWithoutEntries) {
    HubFixture f;
    EXPECT_EQ(to_text(merge_sources_message(f.st())), R"({"sources":[],"type":"merge_sources"})");
}

// An entry with no content retracts nothing; with two panels, one arrow and one shape but no
// drawings it yields four removals and no draw.
TEST(Registry, RetractionOfEmptyEntryIsEmpty) {
    SourceEntry e;
    e.sid = "s3";
    EXPECT_TRUE(retraction_messages(e).empty());
    give_content(e, false);
    auto msgs = retraction_messages(e);
    ASSERT_EQ(msgs.size(), 4u);  // no draw without drawings
    EXPECT_EQ(msgs.back()["type"], "remove");
}

// Roles come only from string elements of a "roles" array; a non-array value, a non-object record
// or an unknown id give an empty list.
TEST(Registry, ComponentRoles) {
    SourceEntry e;
    e.components["s0:p"] = parse_json(R"({"id":"s0:p","roles":["admin",7,"user"]})").value();
    e.components["s0:q"] = parse_json(R"({"id":"s0:q"})").value();
    e.components["s0:r"] = parse_json(R"({"id":"s0:r","roles":"admin"})").value();
    e.components["s0:s"] = parse_json(R"(["not","an","object"])").value();
    struct Case {
        const char* id;
        std::vector<std::string> roles;
    } cases[] = {
        {"s0:p", {"admin", "user"}}, {"s0:q", {}}, {"s0:r", {}}, {"s0:s", {}}, {"s0:none", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(component_roles(e, c.id), c.roles) << c.id;

    // A message given directly wins over the stored registration.
    Json msg = parse_json(R"({"roles":["ops"]})").value();
    // The given message's roles replace the stored registration's roles.
    EXPECT_EQ(component_roles(e, "s0:p", &msg), std::vector<std::string>{"ops"});
}

// An infinite offset is written as null; an entry without an owner is listed as offline.
TEST(Registry, NonFiniteOffsetIsWrittenAsNull) {
    SourceEntry e;
    e.sid = "s0";
    e.offset_x = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_text(merge_source_entry_json("x", e)),
              R"({"label":"x","offset":[null,0.0],"sid":"s0","status":"offline","uri":"dialin:x"})");
}
