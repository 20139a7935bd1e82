/*
 * Tests the welcome a session receives on arrival, the presence list of connected sessions, and
 * how presence broadcasts are paced. welcome_message combines the state's configuration with the
 * session's identity, and presence_entry builds the entry that presence_message lists. The
 * PresenceCrowd fixture installs a flush scheduler that only records the delays it is asked for.
 * This lets the tests see when a change broadcasts at once and when it waits for flush_presence
 * because presence_quiet_until is still ahead. display_name is checked for its 64-character cut.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../support/hub_fixture.hpp"
#include "hub/presence.hpp"
#include "hub/viewer_dispatch.hpp"

using namespace rz;
using namespace rz::test;

TEST(Welcome, FullTextOnAnOpenCanvas) {
    HubFixture f;
    // With no password and no role passwords, auth is false; only the port shows, in
    // hosting.local, and the other options stay null or false.
    f.st().run_id = "18a2b";
    f.st().port = 8080;
    ConnIdentity s = HubFixture::session(6, ConnKind::Viewer);
    EXPECT_EQ(to_text(welcome_message(f.st(), s)),
              R"({"auth":false,"cursors":false,"features":["rel"],)"
              R"("hosting":{"busy":null,"error":null,"lan":null,"local":"http://127.0.0.1:8080","tunnel":null,"type":"hosting"},)"
              R"("mergeHost":true,"mergeServer":null,"protocol":1,"reload":false,"runId":"18a2b","selfUrl":null,)"
              R"("type":"welcome","uiGraveyard":false,"uiHosting":false,"uiInspector":false,"view":null,)"
              R"("you":{"color":"#ef4444","device":"desktop","id":"v6","name":"viewer6","role":null}})");
}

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
    // A fresh fixture for each case because the passwords are set on the state; a password or any
    // role password turns auth on.
    for (const auto& c : cases) {
        HubFixture f;
        f.st().password = c.password;
        f.st().role_passwords = c.roles;
        EXPECT_EQ(welcome_message(f.st(), HubFixture::session(1, ConnKind::Viewer))["auth"], c.auth);
    }
}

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
    // A source session named cam with role admin: its name is its label, not viewerN.
    ConnIdentity s = HubFixture::session(7, ConnKind::Source, "cam", std::string("admin"));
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
    EXPECT_EQ(to_text(presence_entry(s)), R"({"color":"#ef4444","device":"process","id":"v7","name":"cam","role":"admin"})");
}

TEST(Presence, ListsEveryEntryWithCount) {
    HubFixture f;
    EXPECT_EQ(to_text(presence_message(f.st())), R"({"count":0,"type":"presence","viewers":[]})");
    f.add_viewer(1);
    f.add_viewer(2);
    // Names need not be unique.
    (*f.st().connections.at(2).presence)["name"] = "viewer1";
    Json p = presence_message(f.st());
    EXPECT_EQ(p["count"], 2);
    ASSERT_EQ(p["viewers"].size(), 2u);
    EXPECT_EQ(p["viewers"][0]["name"], "viewer1");
    EXPECT_EQ(p["viewers"][1]["name"], "viewer1");

    // After a departure the list no longer holds it.
    f.st().connections.erase(1);
    EXPECT_EQ(to_text(presence_message(f.st())),
              R"({"count":1,"type":"presence","viewers":[{"color":"#ef4444","device":"desktop","id":"v2","name":"viewer1","role":null}]})");
}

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
    // A name that is not a string, an entry that is not an object, or no entry at all gives ?; a
    // missing color gives #888.
    for (const auto& c : cases) {
        std::optional<Json> entry;
        if (c.entry) entry = parse_json(c.entry).value();
        // viewer_identity takes a pointer, null when there is no entry.
        auto [name, color] = viewer_identity(entry ? &*entry : nullptr);
        EXPECT_EQ(name, c.name) << (c.entry ? c.entry : "none");
        EXPECT_EQ(color, c.color) << (c.entry ? c.entry : "none");
    }
}

TEST(Presence, TheRecordKeepsTheSessionsRole) {
    HubFixture f;
    f.add_viewer(1, std::string("admin"));
    f.add_viewer(2);
    ASSERT_NE(find_connection(f.st(), 1), nullptr);
    EXPECT_EQ(find_connection(f.st(), 1)->role, std::optional<std::string>("admin"));
    EXPECT_EQ(find_connection(f.st(), 2)->role, std::nullopt);
    // After leave the record is gone and find_connection returns null.
    f.leave(1);
    EXPECT_EQ(find_connection(f.st(), 1), nullptr);
}

// Presence as sessions drive it with a flush scheduler installed, as the
// daemon runs: changes while the budget is used up wait for one flush.
struct PresenceCrowd : ::testing::Test {
    HubFixture f;
    // Every delay the scheduler is asked for, in order; nothing is ever run.
    std::vector<std::chrono::nanoseconds> scheduled;
    std::map<uint64_t, std::shared_ptr<Outbox>> queues;

    PresenceCrowd() {
        f.st().schedule_presence_flush = [this](std::chrono::nanoseconds d) { scheduled.push_back(d); };
    }
    // What a session does on arrival: welcome, then into State.
    void arrive(uint64_t id) {
        auto ob = new_outbox();
        queues[id] = ob;
        Joining j;
        j.identity = HubFixture::session(id, ConnKind::Viewer);
        j.outbox = ob;
        join_connection(f.st(), j);
    }
    void leave(uint64_t id) {
        leave_connection(f.st(), id);
        queues.erase(id);
    }
    // As if a broadcast had just used up the budget, or none had been sent.
    void budget_spent() { f.st().presence_quiet_until = SteadyClock::now() + std::chrono::hours(1); }
    void budget_free() { f.st().presence_quiet_until = {}; }
    // The ids named in a presence message.
    static std::set<std::string> ids_of(const Json& presence) {
        std::set<std::string> out;
        for (const auto& v : presence["viewers"]) out.insert(v["id"].get<std::string>());
        return out;
    }
    // The ids of every connection record now held, to compare with the lists that were sent.
    std::set<std::string> present() {
        std::set<std::string> out;
        for (const auto& [id, c] : f.st().connections) out.insert((*c.presence)["id"].get<std::string>());
        return out;
    }
};

TEST_F(PresenceCrowd, AQuietHubSendsTheListAtOnce) {
    // The first arrival broadcasts at once and spends the budget; budget_free lets the second
    // arrival broadcast at once too.
    arrive(1);
    budget_free();
    arrive(2);
    // No flush was scheduled because both changes went out at once.
    EXPECT_TRUE(scheduled.empty());
    EXPECT_EQ(types(queues[1]), (std::vector<std::string>{"welcome", "presence", "presence"}));
    // The newcomer sees only its welcome and a list holding both viewers.
    auto m = messages(queues[2]);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1]["count"], 2);
    EXPECT_EQ(ids_of(m[1]), (std::set<std::string>{"v1", "v2"}));
    // The list is written as presence_message would be.
    EXPECT_EQ(to_text(m[1]), to_text(presence_message(f.st())));
}

// A crowd arriving and leaving while the budget is spent: one flush is
// scheduled, each newcomer still gets its welcome and then a list that
// holds it, and the one broadcast brings everyone to the exact list.
TEST_F(PresenceCrowd, ABurstWaitsForOneFlushAndConverges) {
    // Twenty arrivals, one flush and drained queues give a clean start.
    for (uint64_t id = 1; id <= 20; ++id) arrive(id);
    flush_presence(f.st());
    for (auto& [id, ob] : queues) drop_queued({ob});
    scheduled.clear();
    budget_spent();

    for (uint64_t id = 21; id <= 120; ++id) arrive(id);
    // Every third id from 1 leaves, old viewers and newcomers alike, and viewer 2 renames itself:
    // all changes made while the budget is spent.
    for (uint64_t id = 1; id <= 120; id += 3) leave(id);
    handle_client_message(f.sp, 2, parse_json(R"({"type":"set_name","name":"renamed"})").value());

    // However many changes there were, one flush is asked for, and not sooner than
    // kPresenceGather.
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_GE(scheduled[0], kPresenceGather);
    for (const auto& [id, ob] : queues) {
        auto m = messages(ob);
        // The old viewers are sent nothing until the flush.
        if (id <= 20) {
            EXPECT_TRUE(m.empty()) << id;  // nothing before the flush
            continue;
        }
        // Each newcomer still present has its welcome and a list that holds itself, though that
        // list may miss later changes.
        ASSERT_EQ(m.size(), 2u) << id;
        EXPECT_EQ(m[0]["type"], "welcome");
        EXPECT_EQ(m[1]["type"], "presence");
        EXPECT_EQ(ids_of(m[1]).count("v" + std::to_string(id)), 1u) << id;
        EXPECT_EQ(m[1]["count"], m[1]["viewers"].size());
    }

    // The flush sends every remaining connection one list, equal to the records now held, so all
    // viewers converge.
    flush_presence(f.st());
    const std::set<std::string> want = present();
    for (const auto& [id, ob] : queues) {
        auto m = messages(ob);
        ASSERT_EQ(m.size(), 1u) << id;
        EXPECT_EQ(ids_of(m[0]), want) << id;
        EXPECT_EQ(m[0]["count"], want.size());
        EXPECT_EQ(to_text(m[0]), to_text(presence_message(f.st())));
    }
    EXPECT_EQ((*f.st().connections.at(2).presence)["name"], "renamed");
    // Nothing waits any more: a second flush sends nothing.
    flush_presence(f.st());
    for (const auto& [id, ob] : queues) EXPECT_TRUE(texts(ob).empty()) << id;
}

// The budget: a broadcast to N connections of a list of N entries keeps
// further changes waiting for its bytes at the allowed rate.
TEST_F(PresenceCrowd, TheWaitIsTheBytesOfTheLastBroadcastAtTheAllowedRate) {
    // Records are written straight into connections, skipping the join, so no broadcast runs
    // before the one being measured.
    for (uint64_t id = 1; id <= 400; ++id) {
        ConnectionRecord& c = f.st().connections[id];
        c.presence = presence_entry(HubFixture::session(id, ConnKind::Viewer));
        c.outbox = new_outbox();
    }
    const auto before = SteadyClock::now();
    broadcast_presence(f.st());
    const auto after = SteadyClock::now();
    // The expected wait is the bytes of one list times 400 recipients, divided by
    // kPresenceBytesPerSecond, bounded by the clock read before and after the broadcast.
    const auto share = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
        double(to_text(presence_message(f.st())).size()) * 400 / kPresenceBytesPerSecond));
    EXPECT_GE(f.st().presence_quiet_until, before + share);
    EXPECT_LE(f.st().presence_quiet_until, after + share);
}

// A scheduler that fails leaves no change waiting for a flush that never comes.
TEST_F(PresenceCrowd, AFailingSchedulerBroadcastsAtOnce) {
    budget_free();
    arrive(1);
    drop_queued({queues[1]});
    // The scheduler throws, so the change must go out at once: presence_dirty ends up false and
    // viewer 1 gets a list counting both viewers.
    f.st().schedule_presence_flush = [](std::chrono::nanoseconds) { throw std::bad_alloc(); };
    budget_spent();
    arrive(2);
    EXPECT_FALSE(f.st().presence_dirty);
    auto m = messages(queues[1]);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["count"], 2);
}

TEST(DisplayName, CutToSixtyFourCharacters) {
    std::string e_acute;
    // Each repetition is the two-byte UTF-8 encoding of one character, so a 64-character cut keeps
    // 128 bytes and splits none; the ASCII name keeps 64 bytes.
    for (int i = 0; i < 100; ++i) e_acute += "\xc3\xa9";
    const std::string long_ascii(64 * 1024, 'n');
    EXPECT_EQ(display_name("ann"), "ann");
    EXPECT_EQ(display_name(long_ascii), std::string(64, 'n'));
    EXPECT_EQ(display_name(e_acute), e_acute.substr(0, 128));  // 64 two-byte characters
}
