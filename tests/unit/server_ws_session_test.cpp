/*
 * Runs real WebSocket sessions end to end: each test accepts a loopback socket for a WsTestClient,
 * starts spawn_ws_session on it, and checks both the frames the client receives and the shared
 * State under its mutex. Together the tests fix the join order (welcome, presence, chat history,
 * then the canvas for viewers) and how the query decides kind, label and name. They also cover
 * cleanup on departure, presence batching, bad input and protocol faults, the heartbeat, and
 * aborting a writer whose peer never reads. The last test checks the heartbeat setting's parser on
 * its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "../support/ws_test_client.hpp"
#include "core/json.hpp"
#include "server/config.hpp"
#include "server/presence_flush.hpp"
#include "server/ws_session.hpp"
#include "hub/state.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::IoRunner;
using test::WsTestClient;
using Query = std::map<std::string, std::string>;

// A viewer's color is kPalette[id % 6], so tests recompute it from the connection id.
const char* const kPalette[6] = {"#ef4444", "#f59e0b", "#10b981", "#3b82f6", "#8b5cf6", "#ec4899"};

// Sessions take the heartbeat from State when they start receiving; a test
// that shortens it does so before its first session.
class WsSession : public ::testing::Test {
protected:
    IoRunner io;  // first: what sessions leave in State is bound to its io_context
    StatePtr sp = make_shared_state();

    void TearDown() override {
        io.stop();
    }

    std::unique_ptr<WsTestClient> open(Query q = {}, std::optional<std::string> role = std::nullopt,
                                       std::string leftover = {}, int rcvbuf = 0) {
        auto c = std::make_unique<WsTestClient>();
        // rcvbuf, when not 0, is handed to accept_from to shrink socket buffering. leftover
        // reaches the session as bytes already read past the upgrade request.
        auto sock = io.accept_from(*c, rcvbuf);
        spawn_ws_session(std::move(sock), std::move(leftover), sp, std::move(q), std::move(role));
        return c;
    }

    // Reads the welcome and the presence that follows it; the connection id.
    uint64_t join(WsTestClient& c, Json* welcome = nullptr) {
        auto w = c.next_json();
        EXPECT_TRUE(w && (*w)["type"] == "welcome");
        // Returns 0 when the welcome has no string id, so callers assert on the result. Ids are
        // "v" followed by the decimal number, and substr(1) drops the "v".
        if (!w || !(*w)["you"]["id"].is_string()) return 0;
        if (welcome) *welcome = *w;
        auto p = c.next_json();
        EXPECT_TRUE(p && (*p)["type"] == "presence");
        return std::stoull((*w)["you"]["id"].get<std::string>().substr(1));
    }

    template <class F>
    auto locked(F f) {
        // Every look at State goes through sp->mu, the same lock the sessions take. f's result is
        // returned, so callers that only change State return a dummy 0.
        std::lock_guard lk(sp->mu);
        return f(sp->st);
    }

    bool eventually(const std::function<bool(State&)>& pred, std::chrono::milliseconds limit = 5s) {
        // Polls every 10 ms, taking the lock each time, and returns false once the limit passes.
        // Sessions update State on the io thread, independently of what the client has read.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (locked(pred)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(WsSession, NewViewerOnEmptyHubGetsWelcomeThenPresenceAndNothingMore) {
    auto c = open();
    auto w = c->next_json();
    ASSERT_TRUE(w);
    ASSERT_EQ((*w)["type"], "welcome");
    const Json& you = (*w)["you"];
    uint64_t id = std::stoull(you["id"].get<std::string>().substr(1));
    // Both the default name and the color derive from the numeric id.
    EXPECT_EQ(you["name"], "viewer" + std::to_string(id));
    EXPECT_EQ(you["color"], kPalette[id % 6]);
    EXPECT_EQ(you["device"], "desktop");
    EXPECT_TRUE(you["role"].is_null());

    auto p = c->next_json();
    ASSERT_TRUE(p);
    // Compared as text, so the list must hold exactly this viewer, with the same fields as the
    // welcome's "you".
    EXPECT_EQ(to_text(*p), to_text(Json{{"count", 1u},
                                        {"type", "presence"},
                                        {"viewers", Json::array({you})}}));
    // On an empty hub nothing else follows: there is no history and no draw.
    EXPECT_TRUE(c->silent_for(300ms));
    EXPECT_TRUE(locked([id](State& st) {
        auto c = st.connections.find(id);
        return c != st.connections.end() && c->second.kind == ConnKind::Viewer && c->second.presence;
    }));
}

std::string e_acute(int n) {
    std::string out;
    // Each é is two bytes in UTF-8. So the 100-character case is 200 bytes and must be cut to 64
    // characters, which is 128 bytes, not 64 bytes.
    for (int i = 0; i < n; ++i) out += "\xc3\xa9";
    return out;
}

TEST_F(WsSession, QueryDecidesKindLabelAndName) {
    struct Case {
        Query q;
        bool source;
        std::string label;  // "#" stands for the connection id
        std::string name;
    };
    // Any non-empty source value, even "0", makes a source, while an empty one leaves a viewer. A
    // source without a label is labelled source plus its id, and the name defaults to the label or
    // to viewer plus the id. An empty vname falls back but a single space is kept. The client's
    // own vid and vcolor are ignored.
    const std::vector<Case> cases = {
        {{{"source", "1"}, {"label", "cam"}}, true, "cam", "cam"},
        {{{"source", "1"}, {"label", "cam"}, {"vname", "Camera"}}, true, "cam", "Camera"},
        {{{"source", ""}, {"label", "cam"}}, false, "", "viewer#"},
        {{{"source", "0"}}, true, "source#", "source#"},
        {{{"vname", ""}}, false, "", "viewer#"},
        {{{"vname", " "}}, false, "", " "},
        {{{"vid", "v999"}, {"vcolor", "#000000"}}, false, "", "viewer#"},
        // Names are cut to 64 characters; a source's label stays whole.
        {{{"vname", std::string(200, 'x')}}, false, "", std::string(64, 'x')},
        {{{"vname", e_acute(100)}}, false, "", e_acute(64)},
        {{{"source", "1"}, {"label", std::string(70, 'L')}}, true, std::string(70, 'L'), std::string(64, 'L')},
    };
    for (const auto& c : cases) {
        // Every case joins with the role admin, which the welcome must echo.
        auto client = open(c.q, std::string("admin"));
        Json welcome;
        uint64_t id = join(*client, &welcome);
        ASSERT_NE(id, 0u);
        auto expand = [id](std::string s) {
            auto pos = s.find('#');
            if (pos != std::string::npos) s.replace(pos, 1, std::to_string(id));
            return s;
        };
        EXPECT_EQ(welcome["you"]["name"], expand(c.name));
        EXPECT_EQ(welcome["you"]["id"], "v" + std::to_string(id));
        EXPECT_EQ(welcome["you"]["color"], kPalette[id % 6]);
        EXPECT_EQ(welcome["you"]["role"], "admin");
        EXPECT_TRUE(eventually([&](State& st) {
            auto it = st.connections.find(id);
            if (it == st.connections.end() || !it->second.presence) return false;
            // Sources show the device "process" and must be registered live under their label.
            if ((*it->second.presence)["device"] != (c.source ? "process" : "desktop")) return false;
            if (c.source) {
                auto e = st.source_registry.find(expand(c.label));
                return e != st.source_registry.end() && e->second.live() &&
                       it->second.kind == ConnKind::Source;
            }
            return it->second.kind == ConnKind::Viewer;
        })) << to_text(Json(c.q));
        client->send_close();
        EXPECT_TRUE(client->wait_disconnect(5s));
    }
}

TEST_F(WsSession, NewcomerGetsWelcomePresenceHistoryThenSync) {
    // Seeded under the lock before any session exists, so the newcomer's join has to replay all of
    // it.
    locked([](State& st) {
        st.chat_history.push_back(Json{{"type", "chat"}, {"text", "first"}});
        st.chat_history.push_back(Json{{"type", "chat"}, {"text", "second"}});
        st.canvas.put("shape:1", Json{{"id", "shape:1"}, {"x", 1}});
        return 0;
    });
    auto viewer = open();
    std::vector<std::string> got;
    // Five frames in order: welcome, presence, the two chats oldest first, then a draw whose diff
    // adds the seeded shape.
    for (int i = 0; i < 5; ++i) {
        auto j = viewer->next_json();
        ASSERT_TRUE(j) << i;
        got.push_back((*j)["type"].get<std::string>() +
                      ((*j)["type"] == "chat" ? ":" + (*j)["text"].get<std::string>() : ""));
        if (i == 4) {
            EXPECT_TRUE((*j)["diff"]["added"].contains("shape:1"));
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"welcome", "presence", "chat:first", "chat:second",
                                             "draw"}));
    EXPECT_TRUE(viewer->silent_for(200ms));

    // A source gets the history but never the host canvas.
    auto source = open({{"source", "1"}, {"label", "cam"}});
    got.clear();
    for (int i = 0; i < 4; ++i) {
        auto j = source->next_json();
        ASSERT_TRUE(j);
        got.push_back((*j)["type"]);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"welcome", "presence", "chat", "chat"}));
    std::vector<Json> rest;
    while (auto j = source->next_json(300ms)) rest.push_back(*j);
    // Frames may keep arriving for 300 ms, but none of them may be a draw.
    for (const auto& j : rest) EXPECT_NE(j["type"], "draw") << to_text(j);
}

TEST_F(WsSession, OthersSeeArrivalAndDepartureAndStateIsCleared) {
    // proxy=1 marks a's connection as a relay; b, opened without it, is not one.
    auto a = open({{"proxy", "1"}});
    uint64_t a_id = join(*a);
    auto b = open();
    uint64_t b_id = join(*b);
    // a learns of b's arrival through a fresh presence with count 2.
    auto p = a->next_of_type("presence");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["count"], 2u);
    ASSERT_TRUE(a->send_json({{"type", "subscribe"}, {"id", "comp"}}));
    EXPECT_TRUE(eventually([&](State& st) {
        auto subs = st.subscribers.find("comp");
        return subs != st.subscribers.end() && subs->second.count(a_id) == 1 &&
               st.connections.count(a_id) == 1 && st.connections.at(a_id).relay &&
               st.connections.count(b_id) == 1 && !st.connections.at(b_id).relay;
    }));

    ASSERT_TRUE(a->send_close());
    auto f = a->next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, WsFrame::Type::Close);
    // The server answers a's close with a close frame of its own, with an empty payload.
    EXPECT_EQ(f->payload, "");
    EXPECT_TRUE(a->wait_disconnect(5s));

    p = b->next_of_type("presence");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["count"], 1u);
    EXPECT_EQ((*p)["viewers"][0]["id"], "v" + std::to_string(b_id));
    EXPECT_TRUE(locked([&](State& st) {
        // Departure removes the connection and the whole subscriber entry for "comp", not just a's
        // id within it.
        return !st.connections.count(a_id) && st.subscribers.count("comp") == 0;
    }));
}

// With the daemon's presence flush: arrivals while the budget is spent
// each get a list that holds them at once, and the others get one list,
// from the timer, for the whole burst.
TEST_F(WsSession, ABurstOfArrivalsReachesOthersInOneList) {
    // Installs the batching timer on the test's executor, as the daemon does.
    install_presence_flush(sp, io.ioc().get_executor());
    auto a = open();
    ASSERT_NE(join(*a), 0u);
    locked([](State& st) {
        // Moving presence_quiet_until a second ahead marks the budget as spent, so the others'
        // updates wait for the flush.
        st.presence_quiet_until = SteadyClock::now() + 1s;
        return 0;
    });
    std::vector<std::unique_ptr<WsTestClient>> burst;
    for (int i = 0; i < 5; ++i) {
        burst.push_back(open());
        auto w = burst.back()->next_json();
        auto p = burst.back()->next_json();
        ASSERT_TRUE(w && p && (*w)["type"] == "welcome" && (*p)["type"] == "presence");
        bool listed = false;
        // Each newcomer's own list must already include it.
        for (const auto& v : (*p)["viewers"]) listed = listed || v["id"] == (*w)["you"]["id"];
        EXPECT_TRUE(listed) << i;
    }
    // a gets a single list that counts all six, and nothing after it.
    auto p = a->next_json(5s);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["type"], "presence");
    EXPECT_EQ((*p)["count"], 6u);
    EXPECT_TRUE(a->silent_for(200ms));
    for (auto& c : burst) {
        // next_of_type skips older lists, so the last one each arrival sees comes from the flush
        // and counts all six.
        auto last = c->next_of_type("presence", 3s);
        ASSERT_TRUE(last);
        EXPECT_EQ((*last)["count"], 6u);
    }
}

TEST_F(WsSession, DepartingSourceLeavesItsEntryOffline) {
    auto s = open({{"source", "1"}, {"label", "cam"}});
    join(*s);
    ASSERT_TRUE(eventually([](State& st) {
        auto it = st.source_registry.find("cam");
        return it != st.source_registry.end() && it->second.live();
    }));
    s->close_socket();  // no close frame: the end of the stream
    EXPECT_TRUE(eventually([](State& st) {
        auto it = st.source_registry.find("cam");
        // The entry survives but is offline and no longer holds the owner's outbox, and the
        // connection itself is gone.
        return it != st.source_registry.end() && !it->second.live() && !it->second.owner_outbox &&
               st.connections.empty();
    }));
}

TEST_F(WsSession, BadTextIsDroppedAndTheConnectionStays) {
    auto c = open();
    join(*c);
    ASSERT_TRUE(c->send_text("hello"));
    // Neither plain text nor JSON with an unknown type draws a reply or a close.
    ASSERT_TRUE(c->send_text("{\"type\":\"no_such_type\"}"));
    EXPECT_TRUE(c->silent_for(300ms));
    // A ping answered with its own payload shows the session is still reading.
    ASSERT_TRUE(c->send_ping("still"));
    auto f = c->next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, WsFrame::Type::Pong);
    EXPECT_EQ(f->payload, "still");
}

TEST_F(WsSession, ProtocolFaultEndsTheSessionWithStatus1002) {
    auto watcher = open();
    join(*watcher);
    auto c = open();
    join(*c);
    // Drains the presence for c's arrival, so the next presence the watcher sees is c's departure.
    ASSERT_TRUE(watcher->next_of_type("presence"));
    // Under RFC 6455 every frame from a client must be masked, so this frame is a protocol fault.
    ASSERT_TRUE(c->send_raw(std::string("\x81\x02hi", 4)));  // not masked
    auto f = c->next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, WsFrame::Type::Close);
    // The close payload is the status from the test name, written as two big-endian bytes.
    EXPECT_EQ(f->payload, std::string("\x03\xEA", 2));
    EXPECT_TRUE(c->wait_disconnect(5s));
    auto p = watcher->next_of_type("presence");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["count"], 1u);
}

TEST_F(WsSession, SilenceBeyondTheHeartbeatEndsTheSessionWhileFramesKeepItAlive) {
    // Set directly on State before the first open, because sessions read it when they start
    // receiving.
    sp->st.heartbeat_timeout = 400ms;
    auto quiet = open();
    join(*quiet);
    auto chatty = open();
    join(*chatty);
    ASSERT_TRUE(quiet->next_of_type("presence"));

    // The quiet one is closed; the one sending pings every 100 ms outlives it.
    bool quiet_gone = false;
    // At most 60 rounds of ping, reply and a 100 ms wait, far beyond the 400 ms timeout. A text
    // frame between pongs is a presence update, and the one with count 1 means quiet was dropped.
    // continue skips the wait and pings again.
    for (int i = 0; i < 60 && !quiet_gone; ++i) {
        ASSERT_TRUE(chatty->send_ping("p"));
        auto f = chatty->next_frame(2s);
        ASSERT_TRUE(f) << "chatty connection lost at ping " << i;
        if (f->type == WsFrame::Type::Text) {
            auto j = parse_json(f->payload);
            if (j && (*j)["type"] == "presence" && (*j)["count"] == 1u) quiet_gone = true;
            continue;
        }
        EXPECT_EQ(f->type, WsFrame::Type::Pong);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(quiet_gone);
    auto f = quiet->next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, WsFrame::Type::Close);
    EXPECT_TRUE(quiet->wait_disconnect(5s));

    // And the chatty one times out once it falls silent.
    EXPECT_TRUE(chatty->wait_disconnect(10s));
}

TEST_F(WsSession, ZeroTimeoutStillTakesTheFrameAlreadyWaiting) {
    // With a timeout of zero, the frame already buffered must still be handled before the session
    // ends.
    sp->st.heartbeat_timeout = std::chrono::nanoseconds(0);
    // Bytes that arrived with the upgrade request are waiting before the
    // first pass.
    std::string leftover = encode_ws_frame(
        WsOpcode::Text, "{\"name\":\"Zed\",\"type\":\"set_name\"}", WsRole::Client);
    // The frame is encoded with the client role, so it is masked, and it arrives as leftover bytes
    // after the upgrade.
    auto c = open({}, std::nullopt, leftover);
    join(*c);
    auto p = c->next_of_type("presence");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["viewers"][0]["name"], "Zed");
    bool saw_close = false;
    // The session then ends by timeout and sends a close frame first.
    EXPECT_TRUE(c->wait_disconnect(5s, &saw_close));
    EXPECT_TRUE(saw_close);
    EXPECT_TRUE(eventually([](State& st) { return st.connections.empty(); }));
}

TEST_F(WsSession, WriterOfAClientThatNeverReadsIsAbortedAndTheSessionEnds) {
    auto watcher = open();
    join(*watcher);
    // A 4096-byte receive buffer makes the server's writes back up early.
    auto stuck = open({}, std::nullopt, {}, 4096);
    uint64_t id = join(*stuck);
    ASSERT_TRUE(watcher->next_of_type("presence"));
    // Far more than the socket buffers hold.
    auto ob = locked([id](State& st) { return st.connections.at(id).outbox; });
    std::string chunk(1 << 20, 'x');
    // 48 chunks of 1 MiB each.
    for (int i = 0; i < 48; ++i) push_outbox(ob, OutMsg::binary(chunk));

    ASSERT_TRUE(stuck->send_close());
    // The close still reaches the session, which leaves presence even though its writer is stuck.
    auto p = watcher->next_of_type("presence");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["count"], 1u);
    // Without reading a byte: the connection is dropped by the server.
    EXPECT_TRUE(stuck->wait_peer_gone(20s));
    // Starts as true, so the check below shows that wait_disconnect reported no close frame.
    bool saw_close = true;
    EXPECT_TRUE(stuck->wait_disconnect(20s, &saw_close));
    EXPECT_FALSE(saw_close);
}

TEST(HeartbeatTimeout, ParsesTheVariableStrictly) {
    using std::chrono::nanoseconds;
    const nanoseconds dflt = 30s;
    struct Case {
        const char* value;
        nanoseconds expect;
    };
    // Seconds are written as a plain decimal with an optional + sign, fraction and exponent. Zero,
    // -0 and values below a nanosecond give 0. A finite value too large for nanoseconds clamps to
    // max: 1e10 s is 1e19 ns. Spaces, hex, negatives, infinities, NaN, 1e400 and the 20-digit
    // integer, like any other invalid text, fall back to 30 s.
    const std::vector<Case> cases = {
        {nullptr, dflt},
        {"5", 5s},
        {"+7", 7s},
        {"0.5", 500ms},
        {".25", 250ms},
        {"7.", 7s},
        {"1e2", 100s},
        {"1E-3", 1ms},
        {"0", nanoseconds(0)},
        {"-0", nanoseconds(0)},
        {"1e-10", nanoseconds(0)},
        {"1e-400", nanoseconds(0)},
        {"1e10", nanoseconds::max()},
        {"", dflt},
        {" 5", dflt},
        {"5 ", dflt},
        {"five", dflt},
        {"0x10", dflt},
        {"1e", dflt},
        {".", dflt},
        {"--1", dflt},
        {"-1", dflt},
        {"inf", dflt},
        {"-Infinity", dflt},
        {"NaN", dflt},
        {"1e400", dflt},
        {"18446744073709551616", dflt},
        {"\xff", dflt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_heartbeat_timeout(c.value).count(), c.expect.count())
            << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
}  // namespace rz
