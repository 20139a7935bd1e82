/*
 * Tests the merge commands a viewer sends through handle_client_message. merge_add and merge_auth
 * start a join with a peer hub through the merge_join hook, merge_remove drops a merged or direct
 * source, and merge_offset shifts a source's panels and shapes. A JoinLog installed as the hook
 * records every join request, while Link objects placed in merge_tasks count stop calls and note
 * whether the state mutex was free when they are destroyed. The limits kMaxPeerLinks on stored
 * links and kMaxMergeJoins on joins under way are checked, as is normalize_merge_address, which
 * turns a typed address into a websocket url and a peer key.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/hub_fixture.hpp"
#include "hub/merge_commands.hpp"
#include "hub/viewer_dispatch.hpp"

using namespace rz;
using namespace rz::test;

namespace {

void send(HubFixture& f, uint64_t sender, const std::string& text) {
    handle_client_message(f.sp, sender, parse_json(text).value());
}

// Tries the mutex from a separate thread so the answer does not depend on whether the caller
// itself holds it; the probe unlocks at once, leaving the mutex as it found it, and join makes the
// write to free visible here.
bool lock_is_free(const StatePtr& sp) {
    bool free = false;
    std::thread probe([&] {
        free = sp->mu.try_lock();
        if (free) sp->mu.unlock();
    });
    probe.join();
    return free;
}

// Weak, or the state would own a handle that owns the state.
struct Link : StopHandle {
    std::weak_ptr<Shared> sp;
    int* stops;
    bool* freed_without_lock;
    Link(const StatePtr& s, int* n, bool* f) : sp(s), stops(n), freed_without_lock(f) {}
    // stop only counts calls: a removed link must be stopped once, and links dropped in other ways
    // never.
    void stop() override { ++*stops; }
    // Notes whether the mutex was free when the link is destroyed, which lets MergeRemove check
    // that the handle is released outside the lock; when the state is already gone the flag is
    // left alone.
    ~Link() override {
        if (auto s = sp.lock()) *freed_without_lock = lock_is_free(s);
    }
};

// Replaces the merge_join hook with one that records each request and asserts that the hook is
// called without the state mutex held.
struct JoinLog {
    std::vector<MergeJoinRequest> calls;
    void install(HubFixture& f) {
        f.sp->hooks.merge_join = [this](const StatePtr& sp, MergeJoinRequest r) {
            EXPECT_TRUE(lock_is_free(sp));
            calls.push_back(std::move(r));
        };
    }
};

}  // namespace

TEST(MergeAddress, Normalisation) {
    // A bare port or :port means localhost. http and https become ws and wss, and trailing slashes
    // are trimmed. /ws is appended unless the path already ends in ws. The key is the host, plus
    // the port when one is given. Uppercase or other schemes, and an empty host, are refused.
    struct Case {
        const char* in;
        const char* url;  // nullptr: dropped
        const char* key;
    } cases[] = {
        {"http://10.0.0.5:8080/", "ws://10.0.0.5:8080/ws", "10.0.0.5:8080"},
        {"https://10.0.0.5/sub/ws/", "wss://10.0.0.5/sub/ws", "10.0.0.5"},
        {"9000", "ws://localhost:9000/ws", "localhost:9000"},
        {":9000", "ws://localhost:9000/ws", "localhost:9000"},
        {"10.0.0.5:9000", "ws://10.0.0.5:9000/ws", "10.0.0.5:9000"},
        {"10.0.0.5", "ws://localhost:10.0.0.5/ws", "localhost:10.0.0.5"},
        {"ws://peer:81", "ws://peer:81/ws", "peer:81"},
        {"wss://peer/ws", "wss://peer/ws", "peer"},
        {"https://peer:9///", "wss://peer:9/ws", "peer:9"},
        {"http://peer/a/b", "ws://peer/a/b/ws", "peer"},
        {"HTTP://10.0.0.5:8080", nullptr, nullptr},
        {"ftp://peer", nullptr, nullptr},
        {"://peer", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto t = normalize_merge_address(c.in);
        if (c.url == nullptr) {
            EXPECT_FALSE(t.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(t.has_value()) << c.in;
        EXPECT_EQ(t->url, c.url) << c.in;
        EXPECT_EQ(t->peer_key, c.key) << c.in;
    }
}

TEST(MergeJoin, StartsWithUrlKeyPasswordAndRequester) {
    HubFixture f;
    JoinLog log;
    log.install(f);
    auto v = f.add_viewer(1);

    // The uri has leading spaces, a no-break space and a trailing space, all trimmed before
    // normalising; the password field is ignored for merge_add.
    send(f, 1, "{\"type\":\"merge_add\",\"uri\":\" \\u00a0http://10.0.0.5:8080/ \",\"password\":\"x\"}");
    send(f, 1, R"({"type":"merge_auth","uri":"9000","password":""})");
    // A password that is not a string counts as none.
    send(f, 1, R"({"type":"merge_auth","uri":"9001","password":5})");
    // Connection 77 is unknown, yet its join still starts, with a null requester.
    send(f, 77, R"({"type":"merge_add","uri":"9002"})");  // not a known connection

    ASSERT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(log.calls[0].url, "ws://10.0.0.5:8080/ws");
    EXPECT_EQ(log.calls[0].label, "10.0.0.5:8080");
    EXPECT_EQ(log.calls[0].password, std::nullopt);  // "merge_add" sends none on
    EXPECT_EQ(log.calls[0].requester, v);
    EXPECT_EQ(log.calls[1].password, std::optional<std::string>(""));
    EXPECT_EQ(log.calls[1].label, "localhost:9000");
    EXPECT_EQ(log.calls[2].password, std::nullopt);
    EXPECT_EQ(log.calls[3].requester, nullptr);
    // Starting a join queues nothing for the requester.
    EXPECT_TRUE(texts(v).empty());
}

TEST(MergeJoin, DroppedRequests) {
    HubFixture f;
    JoinLog log;
    log.install(f);
    f.add_viewer(1);
    int stops = 0;
    bool freed = false;
    // With a link already stored under localhost:9000, both :9000 and 9000 count as merged, so the
    // merge_auth below is dropped too.
    f.st().merge_tasks["localhost:9000"] = std::make_unique<Link>(f.sp, &stops, &freed);
    for (const char* msg : {R"({"type":"merge_add"})", R"({"type":"merge_add","uri":"  "})",
                            R"({"type":"merge_add","uri":7})", R"({"type":"merge_add","uri":"HTTP://h:1"})",
                            R"({"type":"merge_add","uri":":9000"})",  // already merged
                            R"({"type":"merge_auth","uri":"9000","password":"pw"})"}) {
        send(f, 1, msg);
        EXPECT_TRUE(log.calls.empty()) << msg;
    }
    // Refused requests never stop the existing link.
    EXPECT_EQ(stops, 0);
    // Without a hook nothing happens either (and nothing fails).
    f.sp->hooks.merge_join = nullptr;
    send(f, 1, R"({"type":"merge_add","uri":"9005"})");
}

TEST(MergeJoin, NoJoinStartsOnceTheLinksAreAtTheLimit) {
    HubFixture f;
    JoinLog log;
    log.install(f);
    f.add_viewer(1);
    int stops = 0;
    bool freed = false;
    // Fills merge_tasks to one short of kMaxPeerLinks, using ports from 9100 upward that none of
    // the requests below use.
    for (size_t i = 0; i + 1 < kMaxPeerLinks; ++i)
        f.st().merge_tasks["localhost:" + std::to_string(9100 + i)] = std::make_unique<Link>(f.sp, &stops, &freed);
    // One place left: taken.
    send(f, 1, R"({"type":"merge_add","uri":"9001"})");
    ASSERT_EQ(log.calls.size(), 1u);
    // The hook only logs, so the test stores the link itself; merge_tasks grows only where the
    // test puts entries.
    f.st().merge_tasks["localhost:9001"] = std::make_unique<Link>(f.sp, &stops, &freed);
    // None left: dropped, with or without a password.
    send(f, 1, R"({"type":"merge_add","uri":"9002"})");
    send(f, 1, R"({"type":"merge_auth","uri":"9003","password":"pw"})");
    EXPECT_EQ(log.calls.size(), 1u);
    // A link gone frees a place.
    f.st().merge_tasks.erase("localhost:9100");
    send(f, 1, R"({"type":"merge_add","uri":"9002"})");
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].label, "localhost:9002");
    EXPECT_EQ(stops, 0);
}

// At most eight joins are under way at once, one per peer; the others are
// dropped, and a join that ends gives its place back.
TEST(MergeJoin, AtMostEightUnderWayOnePerPeer) {
    HubFixture f;
    JoinLog log;
    log.install(f);
    f.add_viewer(1);
    // Each port is requested twice; the second request is dropped because a join for that peer is
    // already under way.
    auto add = [&](int port) { send(f, 1, R"({"type":"merge_add","uri":")" + std::to_string(port) + "\"}"); };
    auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& c : log.calls) out.push_back(c.label);
        return out;
    };
    // Of ports 9000 to 9009 only the first kMaxMergeJoins start. The later ports, every repeat,
    // and the merge_auth to 9000 are all dropped.
    for (int port = 9000; port < 9010; ++port) {
        add(port);
        add(port);
    }
    send(f, 1, R"({"type":"merge_auth","uri":"9000","password":"pw"})");
    ASSERT_EQ(log.calls.size(), kMaxMergeJoins);
    for (size_t i = 0; i < kMaxMergeJoins; ++i) EXPECT_EQ(log.calls[i].label, "localhost:" + std::to_string(9000 + i));
    EXPECT_EQ(f.st().merge_joins.size(), kMaxMergeJoins);

    // The probe of 9000 is over: its login may start, but no ninth join.
    end_merge_join(f.st(), "localhost:9000");
    send(f, 1, R"({"type":"merge_auth","uri":"9000","password":"pw"})");
    add(9008);
    ASSERT_EQ(log.calls.size(), kMaxMergeJoins + 1);
    EXPECT_EQ(log.calls.back().password, std::optional<std::string>("pw"));

    // When 9003 ends, 9008 takes its place, and the later add of 9003 is refused because the count
    // is back at the limit.
    end_merge_join(f.st(), "localhost:9003");
    add(9008);
    add(9003);
    EXPECT_EQ(labels().back(), "localhost:9008");
    EXPECT_EQ(log.calls.size(), kMaxMergeJoins + 2);
}

TEST(MergeRemove, StopsTheLinkAndRetracts) {
    HubFixture f;
    auto v = f.add_viewer(1);
    // The source's label is the same as the merge_tasks key, so removing s0 reaches both the link
    // and the registry entry.
    auto link_ob = f.add_source(10, "peer:80");
    f.add_source(11, "cam");
    int stops = 0;
    bool freed_without_lock = false;
    f.st().merge_tasks["peer:80"] = std::make_unique<Link>(f.sp, &stops, &freed_without_lock);
    SourceEntry& e = f.st().source_registry.at("peer:80");
    e.component_order = {"s0:p"};
    e.components["s0:p"] = Json{{"id", "s0:p"}};
    e.drawn_shapes.put("s0:d", Json::object());
    // Clears what the joins queued, so that only the removal's messages are compared.
    drop_queued({v, link_ob});

    // Removal stops the link once, destroys it after the mutex is released, and deletes the
    // registry entry and the sid. Viewers are told with a remove per panel, a draw diff removing
    // the drawings, and the new source list.
    send(f, 1, R"({"type":"merge_remove","sid":"s0"})");
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(freed_without_lock);
    EXPECT_EQ(f.st().merge_tasks.count("peer:80"), 0u);
    EXPECT_EQ(f.st().source_registry.count("peer:80"), 0u);
    EXPECT_EQ(f.st().source_labels.count("s0"), 0u);
    EXPECT_EQ(texts(v), (std::vector<std::string>{
                            R"({"id":"s0:p","type":"remove"})",
                            R"({"diff":{"added":{},"removed":{"s0:d":{}},"updated":{}},"type":"draw"})",
                            R"({"sources":[{"label":"cam","offset":[0.0,0.0],"sid":"s1","status":"live","uri":"dialin:cam"}],"type":"merge_sources"})",
                        }));
    // The link's own connection is sent nothing.
    EXPECT_TRUE(texts(link_ob).empty());

    // Merged again later, the peer gets the next number.
    f.add_source(12, "peer:80");
    // Sids are not reused: s0 and s1 have been taken, so the next source gets s2.
    EXPECT_EQ(f.sid_of("peer:80"), "s2");
}

TEST(MergeRemove, DirectSourceAndUnknownIds) {
    HubFixture f;
    auto v = f.add_viewer(1);
    auto src = f.add_source(10, "cam");
    drop_queued({v, src});
    // An unknown sid, a missing sid and a sid that is not a string each send nothing.
    for (const char* msg : {R"({"type":"merge_remove","sid":"s9"})", R"({"type":"merge_remove"})",
                            R"({"type":"merge_remove","sid":0})"}) {
        send(f, 1, msg);
        EXPECT_TRUE(texts(v).empty()) << msg;
    }
    send(f, 1, R"({"type":"merge_remove","sid":"s0"})");
    // Removing a directly connected source, one with no link, empties the registry and sends the
    // now empty list.
    EXPECT_EQ(texts(v), std::vector<std::string>{R"({"sources":[],"type":"merge_sources"})"});
    EXPECT_TRUE(f.st().source_registry.empty());
    // The source's connection is told, after the viewers, with a normal
    // close and the reason; its session ends it.
    EXPECT_EQ(f.st().connections.count(10), 1u);
    auto queued = src->drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, MsgKind::Close);
    // The close payload is two status bytes followed by the reason text.
    EXPECT_EQ(queued[0].payload(), std::string("\x03\xe8") + "removed from the canvas");
}

TEST(MergeOffset, MovesPanelsAndShapesThenListsTheSource) {
    HubFixture f;
    auto v = f.add_viewer(1);
    auto src = f.add_source(10, "cam");
    SourceEntry& e = f.st().source_registry.at("cam");
    // s0:nox has no x, so it is neither moved nor announced, although it is in component_order.
    e.component_order = {"s0:b", "s0:a", "s0:nox"};
    e.components["s0:a"] = parse_json(R"({"id":"s0:a","x":10,"y":"top"})").value();
    e.components["s0:b"] = parse_json(R"({"id":"s0:b","x":1.5,"y":2})").value();
    e.components["s0:nox"] = parse_json(R"({"id":"s0:nox","y":2})").value();
    // A stored update that has an x is shifted too, and its other keys stay as they are.
    e.update_states["s0:b"] = parse_json(R"({"x":0,"v":1})").value();
    e.api_shapes["s0:sh"] = parse_json(R"({"id":"s0:sh","x":5,"y":5})").value();
    e.arrows["s0:ar"] = parse_json(R"({"id":"s0:ar","x":5})").value();
    e.drawn_shapes.put("s0:d", parse_json(R"({"x":5})").value());
    drop_queued({v, src});

    // Shifting by (100,0) adds to numeric x and y and writes them back as doubles: 1.5 becomes
    // 101.5 and 2 becomes 2.0. A string y such as top is left alone. Viewers get one update per
    // moved panel in component_order, then the list with the new offset; the source is told
    // nothing.
    send(f, 1, R"({"type":"merge_offset","sid":"s0","x":100,"y":0})");
    EXPECT_EQ(texts(v), (std::vector<std::string>{
                            R"({"id":"s0:b","payload":{"x":101.5,"y":2.0},"type":"update"})",
                            R"({"id":"s0:a","payload":{"x":110.0,"y":"top"},"type":"update"})",
                            R"({"sources":[{"label":"cam","offset":[100.0,0.0],"sid":"s0","status":"live","uri":"dialin:cam"}],"type":"merge_sources"})",
                        }));
    EXPECT_TRUE(texts(src).empty());
    EXPECT_EQ(to_text(e.components.at("s0:nox")), R"({"id":"s0:nox","y":2.0})");
    EXPECT_EQ(to_text(e.update_states.at("s0:b")), R"({"v":1,"x":100.0})");
    EXPECT_EQ(to_text(e.api_shapes.at("s0:sh")), R"({"id":"s0:sh","x":105.0,"y":5.0})");
    // Arrows and drawings are not shifted.
    EXPECT_EQ(to_text(e.arrows.at("s0:ar")), R"({"id":"s0:ar","x":5})");
    EXPECT_EQ(to_text(e.drawn_shapes.at("s0:d")), R"({"x":5})");

    // Moving by the difference: from (100, 0) to (90, 0) shifts by -10.
    send(f, 1, R"({"type":"merge_offset","sid":"s0","x":90})");
    EXPECT_EQ(to_text(e.api_shapes.at("s0:sh")), R"({"id":"s0:sh","x":95.0,"y":5.0})");
    drop_queued({v});

    // The same offset again sends nothing; a string "x" counts as 0.
    send(f, 1, R"({"type":"merge_offset","sid":"s0","x":90,"y":0})");
    EXPECT_TRUE(texts(v).empty());
    // A string x reads as 0, so the offset goes back to (0,0) and s0:sh moves by -90, back to 5.
    send(f, 1, R"({"type":"merge_offset","sid":"s0","x":"90","y":0})");
    EXPECT_EQ(f.st().source_registry.at("cam").offset_x, 0.0);
    EXPECT_EQ(to_text(e.api_shapes.at("s0:sh")), R"({"id":"s0:sh","x":5.0,"y":5.0})");
}

// An unknown sid s4 and a missing sid both leave the offset alone and send nothing.
TEST(MergeOffset, UnknownSourceSendsNothing) {
    HubFixture f;
    auto v = f.add_viewer(1);
    f.add_source(10, "cam");
    drop_queued({v});
    send(f, 1, R"({"type":"merge_offset","sid":"s4","x":100,"y":0})");
    send(f, 1, R"({"type":"merge_offset","x":100,"y":0})");
    EXPECT_TRUE(texts(v).empty());
    EXPECT_EQ(f.st().source_registry.at("cam").offset_x, 0.0);
}
