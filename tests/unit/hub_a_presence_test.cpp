/*
 * Tests for the welcome, presence, role and initial-sync builders in hub/presence.hpp. Each test
 * makes a fresh HubFixture, edits the hub state through f.st(), and checks either single members
 * or the whole text from to_text. The expected texts list object keys in sorted order, so a
 * full-text comparison depends on to_text's key order as well as on the values. SessionInfo values
 * come from HubFixture::session, with the client id, a source flag, and optionally a name and a
 * role.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/hub_fixture.hpp"
#include "hub/presence.hpp"

using namespace rz;
using namespace rz::test;

// With no passwords, auth is false, and the hosting object carries only the local URL built from
// port 8080. Session 6, which is not a source, appears as id "v6", name "viewer6" and device
// "desktop", with no role.
TEST(Welcome, FullTextOnAnOpenCanvas) {
    HubFixture f;
    f.st().run_id = "18a2b";
    f.st().port = 8080;
    SessionInfo s = HubFixture::session(6, false);
    EXPECT_EQ(to_text(welcome_message(f.st(), s)),
              R"({"auth":false,"cursors":false,"features":["rel"],)"
              R"("hosting":{"busy":null,"error":null,"lan":null,"local":"http://127.0.0.1:8080","tunnel":null,"type":"hosting"},)"
              R"("mergeHost":true,"mergeServer":null,"protocol":1,"reload":false,"runId":"18a2b","selfUrl":null,)"
              R"("type":"welcome","uiGraveyard":false,"uiHosting":false,"uiInspector":false,"view":null,)"
              R"("you":{"color":"#ef4444","device":"desktop","id":"v6","name":"viewer6","role":null}})");
}

// auth is false only when there is neither a password nor any role password; either one alone
// turns it on.
TEST(Welcome, AuthFollowsPasswords) {
    struct Case {
        std::optional<std::string> password;
        std::vector<std::pair<std::string, std::string>> roles;
        bool auth;
    } cases[] = {
        {std::nullopt, {}, false},
        {std::string("pw"), {}, true},
        {std::nullopt, {{"admin", "a"}}, true},
        {std::string("pw"), {{"admin", "a"}}, true},
    };
    for (const auto& c : cases) {
        HubFixture f;
        f.st().password = c.password;
        f.st().role_passwords = c.roles;
        EXPECT_EQ(welcome_message(f.st(), HubFixture::session(1, false))["auth"], c.auth);
    }
}

// Each configuration member set here comes back under its camelCase key, and hosting_busy shows up
// as hosting.busy.
TEST(Welcome, ConfigurationMembersAndSourceYou) {
    HubFixture f;
    f.st().view = Json{{"zoom", 2}};
    f.st().merge_server = "wss://m.example";
    f.st().self_url = "http://me:1";
    f.st().ui_hosting = true;
    f.st().ui_inspector = true;
    f.st().ui_graveyard = true;
    f.st().cursors = true;
    f.st().hosting_busy = "host_lan";
    SessionInfo s = HubFixture::session(7, true, "cam", std::string("admin"));
    Json w = welcome_message(f.st(), s);
    EXPECT_EQ(to_text(w["view"]), R"({"zoom":2})");
    EXPECT_EQ(w["mergeServer"], "wss://m.example");
    EXPECT_EQ(w["selfUrl"], "http://me:1");
    EXPECT_EQ(w["hosting"]["busy"], "host_lan");
    for (const char* flag : {"uiHosting", "uiInspector", "uiGraveyard", "cursors"}) {
        EXPECT_EQ(w[flag], true) << flag;
    }
    // A source is "desktop" in its own welcome but "process" in presence.
    EXPECT_EQ(to_text(w["you"]), R"({"color":"#ef4444","device":"desktop","id":"v7","name":"cam","role":"admin"})");
    // The same session gives the same id, name, color and role; only the device differs.
    EXPECT_EQ(to_text(presence_entry(s)), R"({"color":"#ef4444","device":"process","id":"v7","name":"cam","role":"admin"})");
}

// The count follows the number of presence entries, and an empty hub still sends an empty viewers
// array.
TEST(Presence, ListsEveryEntryWithCount) {
    HubFixture f;
    EXPECT_EQ(to_text(presence_message(f.st())), R"({"count":0,"type":"presence","viewers":[]})");
    f.add_viewer(1);
    f.add_viewer(2);
    // Names need not be unique.
    f.st().presence_entries[2]["name"] = "viewer1";
    Json p = presence_message(f.st());
    EXPECT_EQ(p["count"], 2);
    ASSERT_EQ(p["viewers"].size(), 2u);
    // Entries come out in id order, 1 then 2, so the duplicate names are told apart only by
    // position.
    EXPECT_EQ(p["viewers"][0]["name"], "viewer1");
    EXPECT_EQ(p["viewers"][1]["name"], "viewer1");

    // After a departure the list no longer holds it.
    f.st().presence_entries.erase(1);
    EXPECT_EQ(to_text(presence_message(f.st())),
              R"({"count":1,"type":"presence","viewers":[{"color":"#ef4444","device":"desktop","id":"v2","name":"viewer1","role":null}]})");
}

// viewer_identity falls back to "?" when the name is missing or not a string, and to "#888" when
// the color is missing. An entry that is not an object, or no entry at all, gets both defaults.
TEST(Presence, ViewerIdentityDefaults) {
    struct Case {
        const char* entry;  // nullptr: no entry at all
        const char* name;
        const char* color;
    } cases[] = {
        {R"({"name":"ann","color":"#fff"})", "ann", "#fff"},
        {R"({"name":5,"color":"#fff"})", "?", "#fff"},
        {R"({"name":"ann"})", "ann", "#888"},
        {R"(["ann","#fff"])", "?", "#888"},
        {nullptr, "?", "#888"},
    };
    for (const auto& c : cases) {
        std::optional<Json> entry;
        if (c.entry) entry = parse_json(c.entry).value();
        // A missing entry is passed as a null pointer rather than as an empty Json.
        auto [name, color] = viewer_identity(entry ? &*entry : nullptr);
        EXPECT_EQ(name, c.name) << (c.entry ? c.entry : "none");
        EXPECT_EQ(color, c.color) << (c.entry ? c.entry : "none");
    }
}

// A role is returned only when the entry holds it as a string. The numeric role of client 3 and
// the missing role of client 2 both give nullopt.
TEST(Presence, ClientRole) {
    HubFixture f;
    f.add_viewer(1, std::string("admin"));
    f.add_viewer(2);
    f.st().presence_entries[3] = parse_json(R"({"role":7})").value();
    EXPECT_EQ(client_role(f.st(), 1), std::optional<std::string>("admin"));
    EXPECT_EQ(client_role(f.st(), 2), std::nullopt);
    EXPECT_EQ(client_role(f.st(), 3), std::nullopt);
    f.st().presence_entries.erase(1);  // disconnected
    EXPECT_EQ(client_role(f.st(), 1), std::nullopt);
}

TEST(InitialSync, EmptyHubSendsNothing) {
    HubFixture f;
    EXPECT_TRUE(initial_sync_messages(f.st(), HubFixture::session(1, false)).empty());
}

// The offline replay runs in this order: the shared message, registrations in component_order,
// stored update states, arrows, API shapes, the graveyard, and one draw diff of the drawn shapes.
// After that come greying updates and the source list. The ghost id gets no register message but
// still gets a greying update, because greying walks component_order itself. The draw diff lists
// s0:m before s0:z, by key rather than by insertion.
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
    e.drawn_shapes["s0:z"] = Json{{"id", "s0:z"}};
    e.drawn_shapes["s0:m"] = Json{{"id", "s0:m"}};
    // Dropping the source leaves its registry entry in place, so its state is still replayed and
    // the merge_sources status reads "offline".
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

// A registration with a roles list reaches only a session whose role matches exactly: "Admin"
// fails against "admin". Its stored update is held back together with it.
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
            // Matching is done on substrings, so any message with these fragments counts, whatever
            // its position.
            panel |= t.find(R"("type":"register")") != std::string::npos;
            update |= t.find(R"("payload":{"v":1})") != std::string::npos;
        }
        EXPECT_EQ(panel, c.gets_panel) << c.role.value_or("<none>");
        EXPECT_EQ(update, c.gets_panel) << c.role.value_or("<none>");
    }
}

// A source session receives other sources' registrations but not its own, and it receives no draw
// messages at all, neither drawn shapes nor the host canvas.
TEST(InitialSync, SourceGetsNoDrawingsAndNotItsOwnEntry) {
    HubFixture f;
    f.add_source(10, "cam");
    f.add_source(11, "mic");
    SourceEntry& cam = f.st().source_registry.at("cam");
    cam.component_order = {"s0:p"};
    cam.components["s0:p"] = Json{{"id", "s0:p"}, {"type", "register"}};
    cam.drawn_shapes["s0:d"] = Json{{"id", "s0:d"}};
    SourceEntry& mic = f.st().source_registry.at("mic");
    mic.component_order = {"s1:q"};
    mic.components["s1:q"] = Json{{"id", "s1:q"}, {"type", "register"}};
    f.st().canvas["h1"] = Json{{"id", "h1"}};

    auto out = initial_sync_messages(f.st(), HubFixture::session(11, true, "mic"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], R"({"id":"s0:p","type":"register"})");
    EXPECT_EQ(parse_json(out[1]).value()["type"], "merge_sources");

    // A viewer gets both entries, the drawing and the host canvas last
    // before the source list.
    auto vout = initial_sync_messages(f.st(), HubFixture::session(1, false));
    ASSERT_GE(vout.size(), 2u);
    // The host canvas draw comes second to last, right before merge_sources, after the draw made
    // from cam's drawn shapes.
    EXPECT_EQ(vout[vout.size() - 2],
              R"({"diff":{"added":{"h1":{"id":"h1"}},"removed":{},"updated":{}},"type":"draw"})");
    int draws = 0;
    for (const auto& t : vout) draws += t.find(R"("type":"draw")") != std::string::npos;
    EXPECT_EQ(draws, 2);
}
