/*
 * Checks how handle_client_message and its neighbours route what connections send: chat numbering,
 * stamping, broadcasting and history limits, name changes and presence, panel subscriptions, ui
 * actions, and the thinning of a backed-up viewer's queue. Each test builds a fresh HubFixture,
 * adds viewers and sources, and clears whatever adding them queued with drop_queued before acting.
 * Reading a connection's outbox with texts, messages or types takes the queued messages away, so
 * each check sees only what the latest step sent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../support/hub_fixture.hpp"
#include "hub/binary_relay.hpp"
#include "hub/source_dispatch.hpp"
#include "hub/viewer_dispatch.hpp"
#include "core/clock.hpp"

using namespace rz;
using namespace rz::test;

namespace {

// Parses the text and hands it to handle_client_message as if connection `sender` had sent it;
// value() means the text must be valid JSON, which holds for every string these tests pass, the
// array and bare string included.
void send(HubFixture& f, uint64_t sender, const std::string& text) {
    handle_client_message(f.sp, sender, parse_json(text).value());
}

}  // namespace

TEST(Chat, NumberedStampedAndSentToEveryoneUntrimmed) {
    HubFixture f;
    auto v1 = f.add_viewer(1);
    auto v2 = f.add_viewer(2);
    auto src = f.add_source(10, "cam");
    // Empties what adding the connections queued, so each outbox starts with nothing in it.
    drop_queued({v1, v2, src});

    // before and after bracket the send, so the stamp must lie between them.
    uint64_t before = unix_millis();
    send(f, 1, R"({"type":"chat","text":"  hi  ","extra":true})");
    uint64_t after = unix_millis();

    for (const auto& ob : {v1, v2, src}) {
        auto m = messages(ob);
        ASSERT_EQ(m.size(), 1u);
        ASSERT_TRUE(m[0]["ts"].is_number_unsigned());
        uint64_t ts = m[0]["ts"].get<uint64_t>();
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
        // With ts gone the rest compares as fixed text; to_text writes keys in ascending order,
        // and the incoming "extra" member is absent from what goes out.
        m[0].erase("ts");
        EXPECT_EQ(to_text(m[0]), R"({"color":"#ef4444","msgId":1,"name":"viewer1","text":"  hi  ","type":"chat"})");
    }
    ASSERT_EQ(f.st().chat_history.size(), 1u);
    EXPECT_EQ(f.st().chat_history[0]["text"], "  hi  ");
}

// Missing text, text that is only white space (U+3000 counts as white space), non-string text, a
// type in the wrong case and no type at all are each refused.
TEST(Chat, UnusableTextSendsNothing) {
    HubFixture f;
    auto v = f.add_viewer(1);
    for (const char* msg : {R"({"type":"chat"})", R"({"type":"chat","text":" \t\n "})",
                            R"({"type":"chat","text":"\u3000"})", R"({"type":"chat","text":5})",
                            R"({"type":"Chat","text":"hi"})", R"({"text":"hi"})"}) {
        send(f, 1, msg);
        EXPECT_TRUE(texts(v).empty()) << msg;
    }
    // A refused message takes no msgId, so the counter stays at zero.
    EXPECT_EQ(f.st().chat_seq, 0u);
    EXPECT_TRUE(f.st().chat_history.empty());
}

// 101 messages push out the first: msgIds 2 to 101 remain, 100 in all.
TEST(Chat, HistoryKeepsTheLastHundred) {
    HubFixture f;
    f.add_viewer(1);
    for (int i = 1; i <= 101; ++i) send(f, 1, R"({"type":"chat","text":"m)" + std::to_string(i) + R"("})");
    const auto& h = f.st().chat_history;
    ASSERT_EQ(h.size(), 100u);
    EXPECT_EQ(h.front()["msgId"], 2);
    EXPECT_EQ(h.front()["text"], "m2");
    EXPECT_EQ(h.back()["msgId"], 101);
}

// chat_history_bytes must always equal kept_bytes, the sum of each kept entry's serialised length,
// and stay at or under 1 MiB (1,048,576 bytes).
TEST(Chat, HistoryKeepsAtMostAMegabyteSerialised) {
    HubFixture f;
    auto v = f.add_viewer(1);
    auto kept_bytes = [&] {
        size_t n = 0;
        for (const auto& m : f.st().chat_history) n += to_text(m).size();
        return n;
    };
    auto say = [&](size_t len, char ch) {
        send(f, 1, R"({"type":"chat","text":")" + std::string(len, ch) + R"("})");
    };
    // Three entries of about 300,000 bytes each, about 900,000 together, fit under the limit.
    say(300'000, 'a');
    say(300'000, 'b');
    say(300'000, 'c');
    ASSERT_EQ(f.st().chat_history.size(), 3u);
    EXPECT_EQ(f.st().chat_history_bytes, kept_bytes());
    // The fourth passes the megabyte: the oldest goes, only it.
    say(300'000, 'd');
    ASSERT_EQ(f.st().chat_history.size(), 3u);
    EXPECT_EQ(f.st().chat_history.front()["text"], std::string(300'000, 'b'));
    EXPECT_EQ(f.st().chat_history_bytes, kept_bytes());
    EXPECT_LE(kept_bytes(), 1u << 20);
    // One over a megabyte alone is delivered but leaves the history as it was.
    (void)texts(v);
    // 1 MiB of text plus the other members is over the limit by itself, so it is sent but not
    // kept.
    say(1 << 20, 'e');
    ASSERT_EQ(f.st().chat_history.size(), 3u);
    EXPECT_EQ(f.st().chat_history.back()["text"], std::string(300'000, 'd'));
    auto delivered = messages(v);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]["text"].get<std::string>().size(), 1u << 20);
    // One that fills the megabyte by itself pushes every other one out.
    size_t overhead = to_text(f.st().chat_history.back()).size() - 300'000;
    say((1u << 20) - overhead, 'g');
    // Exactly the limit is still allowed, so the new entry stays and every older one is pushed
    // out.
    ASSERT_EQ(f.st().chat_history.size(), 1u);
    EXPECT_EQ(f.st().chat_history_bytes, 1u << 20);
    EXPECT_EQ(kept_bytes(), 1u << 20);
}

TEST(Chat, SpeakerWithoutNameOrEntry) {
    HubFixture f;
    auto v = f.add_viewer(1);
    // The connection keeps its presence entry, but the entry has no name.
    f.st().connections.at(1).presence->erase("name");
    send(f, 1, R"({"type":"chat","text":"a"})");
    // Connection 99 has no entry, so the name and color it sends are ignored.
    send(f, 99, R"({"type":"chat","text":"b","name":"mallory","color":"#000"})");  // no entry
    auto m = messages(v);
    ASSERT_EQ(m.size(), 2u);
    // A presence without a name gives "?" but keeps the color; no entry at all gives "?" and
    // "#888".
    EXPECT_EQ(m[0]["name"], "?");
    EXPECT_EQ(m[0]["color"], "#ef4444");
    // An ordinary connection cannot pick the name it speaks under.
    EXPECT_EQ(m[1]["name"], "?");
    EXPECT_EQ(m[1]["color"], "#888");
}

// Chat between merged daemons: what arrives over a link keeps its speaker
// and reaches every local connection but never goes back over any link.
TEST(Chat, LinkTrafficNeverReturnsOverALink) {
    HubFixture f;
    auto viewer = f.add_viewer(1);
    auto proxy_in = f.add_viewer(2);             // a peer's link into this daemon
    auto link_out = f.add_source(10, "peer:80");  // this daemon's link to a peer
    auto plain_src = f.add_source(11, "cam");
    // Both relay connections are senders whose name and color in the message are used.
    f.st().connections.at(2).relay = true;
    f.st().connections.at(10).relay = true;
    f.st().connections.at(10).presence.reset();  // this daemon's own links have no presence
    drop_queued({viewer, proxy_in, link_out, plain_src});

    // Each case gives a sender, its message and the name and color expected at the local
    // connections: a string name and color from a relay are kept, a non-string name falls back as
    // for an ordinary sender, and a relay with a presence but no name in the message uses its
    // presence.
    struct Case {
        uint64_t sender;
        const char* msg;
        const char* name;
        const char* color;
    } cases[] = {
        {10, R"({"type":"chat","text":"x","name":"bob","color":"#123abc","msgId":9,"ts":1})", "bob", "#123abc"},
        {2, R"({"type":"chat","text":"x","name":"amy","color":"#456def"})", "amy", "#456def"},
        {10, R"({"type":"chat","text":"x","name":3})", "?", "#888"},  // link without presence entry
        {2, R"({"type":"chat","text":"x"})", "viewer2", "#ef4444"},
    };
    // msgIds come from this daemon's own counter; the msgId 9 and ts carried in the first case are
    // not kept.
    uint64_t expected_id = 0;
    for (const auto& c : cases) {
        send(f, c.sender, c.msg);
        ++expected_id;
        // Chat from either link is never sent on to any relay connection.
        EXPECT_TRUE(texts(proxy_in).empty()) << c.msg;
        EXPECT_TRUE(texts(link_out).empty()) << c.msg;
        for (const auto& ob : {viewer, plain_src}) {
            auto m = messages(ob);
            ASSERT_EQ(m.size(), 1u) << c.msg;
            EXPECT_EQ(m[0]["name"], c.name) << c.msg;
            EXPECT_EQ(m[0]["color"], c.color) << c.msg;
            EXPECT_EQ(m[0]["msgId"], expected_id) << c.msg;
        }
    }
    // Chat from links is kept in history like local chat.
    EXPECT_EQ(f.st().chat_history.size(), 4u);

    // A local viewer's chat still reaches the links.
    send(f, 1, R"({"type":"chat","text":"y"})");
    // An ordinary sender's chat goes to both relay connections.
    EXPECT_EQ(types(proxy_in), std::vector<std::string>{"chat"});
    EXPECT_EQ(types(link_out), std::vector<std::string>{"chat"});
}

TEST(SetName, TrimsAndTellsEveryone) {
    HubFixture f;
    auto v1 = f.add_viewer(1);
    auto src = f.add_source(10, "cam");
    drop_queued({v1, src});
    // The JSON escape gives a no-break space; it is trimmed with the ordinary spaces, leaving
    // "Ann".
    send(f, 1, "{\"type\":\"set_name\",\"name\":\" \\u00a0Ann \"}");
    EXPECT_EQ((*f.st().connections.at(1).presence)["name"], "Ann");
    for (const auto& ob : {v1, src}) {
        auto m = messages(ob);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0]["type"], "presence");
        // count 2 covers the viewer and the source, both of which receive the presence.
        EXPECT_EQ(m[0]["count"], 2);
    }
    // Without an entry the presence still goes out; bad names send nothing.
    send(f, 99, R"({"type":"set_name","name":"Zed"})");
    EXPECT_EQ(types(v1), std::vector<std::string>{"presence"});
    // A missing, blank or non-string name sends nothing and leaves the stored name unchanged.
    for (const char* bad : {R"({"type":"set_name"})", R"({"type":"set_name","name":"  "})",
                            R"({"type":"set_name","name":1})"}) {
        send(f, 1, bad);
        EXPECT_TRUE(texts(v1).empty()) << bad;
    }
    EXPECT_EQ((*f.st().connections.at(1).presence)["name"], "Ann");
}

// A name is kept to its first 64 characters, cut after trimming and never
// inside a character.
TEST(SetName, CutsLongNamesToSixtyFourCharacters) {
    HubFixture f;
    f.add_viewer(1);
    std::string emoji;
    // 70 four-byte characters, 280 bytes; 64 of them are 256 bytes.
    for (int i = 0; i < 70; ++i) emoji += "\xf0\x9f\x98\x80";
    struct Case {
        std::string name, kept;
    } cases[] = {
        {"  " + emoji + "  ", emoji.substr(0, 64 * 4)},
        {std::string(1 << 20, 'x'), std::string(64, 'x')},
        {std::string(64, 'y'), std::string(64, 'y')},
    };
    for (const auto& c : cases) {
        // Built as Json directly, so the long names need no parsing.
        handle_client_message(f.sp, 1, Json{{"type", "set_name"}, {"name", c.name}});
        EXPECT_EQ((*f.st().connections.at(1).presence)["name"], c.kept) << c.kept;
    }
}

// Past 1,024 panels a connection's subscriptions are ignored; leaving takes
// out its own and nobody else's.
TEST(Subscriptions, AtMost1024PerConnection) {
    HubFixture f;
    f.add_viewer(1);
    f.add_viewer(2);
    // Sends a subscribe or unsubscribe for the panel id "s0:p" followed by n.
    auto sub = [&](uint64_t who, const std::string& type, int n) {
        handle_client_message(f.sp, who, Json{{"type", type}, {"id", "s0:p" + std::to_string(n)}});
    };
    // Of 1,100 ids only p0 to p1023 are taken; after that, further ids are ignored.
    for (int i = 0; i < 1100; ++i) sub(1, "subscribe", i);
    // p5 is already held, so no place is used and the count stays at 1024.
    sub(1, "subscribe", 5);  // again: no second place taken
    EXPECT_EQ(f.st().connections.at(1).subscriptions.size(), 1024u);
    EXPECT_EQ(f.st().subscribers.size(), 1024u);
    EXPECT_EQ(f.st().subscribers.count("s0:p1023"), 1u);
    EXPECT_EQ(f.st().subscribers.count("s0:p1024"), 0u);

    // Connection 2's own count is zero, so p1050, which connection 1 was refused, is taken.
    sub(2, "subscribe", 1050);  // the limit is each connection's own
    sub(2, "subscribe", 7);
    EXPECT_EQ(f.st().subscribers.at("s0:p1050"), (std::unordered_set<uint64_t>{2}));
    // Dropping p0 brings connection 1 to 1023, so p1060 fits and the count is 1024 again.
    sub(1, "unsubscribe", 0);
    sub(1, "subscribe", 1060);  // a freed place can be taken again
    EXPECT_EQ(f.st().subscribers.at("s0:p1060"), (std::unordered_set<uint64_t>{1}));
    EXPECT_EQ(f.st().connections.at(1).subscriptions.size(), 1024u);

    // Leaving removes connection 1 and each id it held; an id whose set empties goes, leaving only
    // p7 and p1050, held by connection 2.
    f.leave(1);
    EXPECT_EQ(f.st().connections.count(1), 0u);
    EXPECT_EQ(f.st().subscribers.size(), 2u);
    EXPECT_EQ(f.st().subscribers.at("s0:p7"), (std::unordered_set<uint64_t>{2}));
    EXPECT_EQ(f.st().subscribers.at("s0:p1050"), (std::unordered_set<uint64_t>{2}));
}

// A panel id longer than 256 bytes is never followed, and takes no place.
TEST(Subscriptions, IdsOverTwoHundredFiftySixBytesAreDropped) {
    HubFixture f;
    f.add_viewer(1);
    // The ids are made exactly len bytes long; 256 is kept, while 257 and 512 KiB are dropped.
    for (size_t len : {size_t{256}, size_t{257}, size_t{512} << 10}) {
        const std::string id = "s0:" + std::string(len - 3, 'p');
        handle_client_message(f.sp, 1, Json{{"type", "subscribe"}, {"id", id}});
        const size_t kept = len <= 256 ? 1u : 0u;
        EXPECT_EQ(f.st().subscribers.count(id), kept) << len;
        EXPECT_EQ(f.st().connections.at(1).subscriptions.count(id), kept) << len;
    }
    // Only the 256-byte id holds a place.
    EXPECT_EQ(f.st().connections.at(1).subscriptions.size(), 1u);
}

TEST(Subscriptions, SubscribeAndUnsubscribe) {
    HubFixture f;
    f.add_viewer(1);
    f.add_viewer(2);
    send(f, 1, R"({"type":"subscribe","id":"s0:btn"})");
    send(f, 2, R"({"type":"subscribe","id":"s0:btn"})");
    // A missing id and a numeric id are both ignored.
    send(f, 1, R"({"type":"subscribe"})");
    send(f, 1, R"({"type":"subscribe","id":7})");
    ASSERT_EQ(f.st().subscribers.size(), 1u);
    EXPECT_EQ(f.st().subscribers.at("s0:btn"), (std::unordered_set<uint64_t>{1, 2}));

    send(f, 1, R"({"type":"unsubscribe","id":"s0:btn"})");
    EXPECT_EQ(f.st().subscribers.at("s0:btn"), (std::unordered_set<uint64_t>{2}));
    send(f, 2, R"({"type":"unsubscribe","id":"s0:btn"})");
    send(f, 2, R"({"type":"unsubscribe","id":"s0:other"})");
    // The emptied set goes; unknown ids create nothing.
    EXPECT_TRUE(f.st().subscribers.empty());
}

TEST(Ui, HostActionsFollowHostingControl) {
    for (bool enabled : {false, true}) {
        HubFixture f;
        std::vector<std::string> started;
        // Records each action the hook receives; the thread below checks that the state mutex was
        // released before the hook was called.
        f.sp->hooks.host_command = [&](const StatePtr& sp, std::string action) {
            // Started with the lock free: another thread can take it.
            bool free = false;
            // The probe thread is joined before free is read, so its result is settled.
            std::thread probe([&] {
                free = sp->mu.try_lock();
                if (free) sp->mu.unlock();
            });
            probe.join();
            EXPECT_TRUE(free);
            started.push_back(std::move(action));
        };
        f.st().ui_hosting = enabled;
        auto v = f.add_viewer(1);
        auto src = f.add_source(10, "cam");
        drop_queued({v, src});
        // With hosting off, none of the four actions reaches the hook; with it on, all four do, in
        // the order sent.
        for (const char* a : {"host_lan", "host_tunnel", "host_lan_off", "host_tunnel_off"}) {
            send(f, 1, std::string(R"({"type":"ui","action":")") + a + "\"}");
        }
        if (enabled) {
            EXPECT_EQ(started, (std::vector<std::string>{"host_lan", "host_tunnel", "host_lan_off", "host_tunnel_off"}));
        } else {
            EXPECT_TRUE(started.empty());
        }
        EXPECT_TRUE(texts(src).empty());  // never relayed
        EXPECT_TRUE(texts(v).empty());
    }
}

TEST(Ui, OtherUiAndAnswersGoToConnectedSourcesOnly) {
    HubFixture f;
    std::vector<std::string> started;
    f.sp->hooks.host_command = [&](const StatePtr&, std::string a) { started.push_back(a); };
    f.st().ui_hosting = true;
    auto v1 = f.add_viewer(1);
    auto v2 = f.add_viewer(2);
    auto live = f.add_source(10, "cam");
    auto gone = f.add_source(11, "mic");
    // Source 11 is dropped, but its outbox is still held here, so anything sent to it would show.
    f.drop_source(11, "mic", gone);
    drop_queued({v1, v2, live, gone});

    // Each is written with keys in ascending order, the order to_text writes them, so the relayed
    // text compares byte for byte whether or not it is serialised again.
    const char* cases[] = {
        R"({"action":"toggle_inspector","center":[1,2],"type":"ui"})",
        R"({"type":"ui"})",
        R"({"action":5,"type":"ui"})",
        R"({"action":"HOST_LAN","type":"ui"})",
        R"({"reqId":"r1","type":"image","url":"data:"})",
        R"({"reqId":"r2","type":"snapshot"})",
    };
    for (const char* c : cases) {
        send(f, 1, c);
        EXPECT_EQ(texts(live), std::vector<std::string>{c}) << c;
        EXPECT_TRUE(texts(gone).empty()) << c;
        EXPECT_TRUE(texts(v1).empty()) << c;
        EXPECT_TRUE(texts(v2).empty()) << c;
    }
    // The upper-case action and the malformed ui messages are only relayed, never handed to the
    // hook.
    EXPECT_TRUE(started.empty());
}

TEST(Dispatch, UnhandledMessagesChangeNothing) {
    HubFixture f;
    auto v1 = f.add_viewer(1);
    auto v2 = f.add_viewer(2);
    auto src = f.add_source(10, "cam");
    drop_queued({v1, v2, src});
    // Covers unknown types, a layout without an id, a numeric type, JSON that is not an object,
    // and a type in the wrong case.
    for (const char* msg : {R"({"type":"heartbeat"})", R"({"type":"cursor","x":1,"y":2})",
                            R"({"type":"panel_error","id":"s0:p"})", R"({"type":"layout","x":1})",
                            R"({"type":7})", R"([1,2])", R"("chat")", R"({"type":"Subscribe","id":"a"})"}) {
        send(f, 1, msg);
        EXPECT_TRUE(texts(v1).empty()) << msg;
        EXPECT_TRUE(texts(v2).empty()) << msg;
        EXPECT_TRUE(texts(src).empty()) << msg;
    }
    EXPECT_TRUE(f.st().subscribers.empty());
    EXPECT_EQ(f.st().chat_seq, 0u);
}

// A viewer whose queue is backed up keeps only the latest of each message
// its producer keys: a panel's update (from its source, the echo of a move,
// the move of a merged source), a stream's frame, the presence list. Chat
// has no key and is kept whole, and so are updates that add to what came
// before (a plot's extension, a data patch) or set other members than the
// one waiting (a figure, then its extension).
TEST(BackedUpViewer, KeepsOnlyTheLatestOfEachKeyedMessage) {
    // step runs twice, with 1 and then 2; marker picks out the messages of the case's kind from
    // the filler; latest must be in the last one picked; kept is how many of them should remain.
    struct Case {
        const char* what;
        std::function<void(HubFixture&, int)> step;
        const char* marker;  // in every message of the kind
        const char* latest;  // in the one of the second step
        size_t kept;
    };
    // Handles the message as if source "cam" on connection 10 had sent it.
    auto from_source = [](HubFixture& f, const std::string& text) {
        handle_source_message(f.sp, "cam", 10, parse_json(text).value());
    };
    const std::vector<Case> cases = {
        {"source update",
         [&](HubFixture& f, int i) {
             from_source(f, R"({"type":"update","id":"p","payload":{"n":"tok)" + std::to_string(i) + R"("}})");
         },
         R"("type":"update")", "tok2", 1},
        {"move echo", [](HubFixture& f, int i) { send(f, 2, R"({"type":"layout","id":"s0:p","x":)" + std::to_string(i) + "}"); },
         R"("type":"update")", R"("x":2)", 1},
        {"merge offset",
         [](HubFixture& f, int i) {
             // The second step sends x 20, which is what latest looks for.
             send(f, 2, R"({"type":"merge_offset","sid":"s0","y":0,"x":)" + std::to_string(10 * i) + "}");
         },
         R"("type":"update")", R"("x":20)", 1},
        {"stream frame",
         [](HubFixture& f, int i) {
             // The frame is two leading bytes, the stream name "cam" and a token; the viewer's
             // copy is looked for by "s0:cam".
             std::string frame = {1, 3};
             relay_binary_frame(f.sp, true, "cam", frame + "cam" + "tok" + std::to_string(i));
         },
         "s0:cam", "tok2", 1},
        {"presence", [](HubFixture& f, int i) { send(f, 2, R"({"type":"set_name","name":"tok)" + std::to_string(i) + R"("})"); },
         R"("type":"presence")", "tok2", 1},
        {"chat", [](HubFixture& f, int i) { send(f, 2, R"({"type":"chat","text":"tok)" + std::to_string(i) + R"("})"); },
         R"("type":"chat")", "tok2", 2},
        {"plot extensions",
         [&](HubFixture& f, int i) {
             // Each extension carries a different x, so each adds data and neither replaces the
             // other.
             from_source(f, R"({"type":"update","id":"p","payload":{"plot_extend":{"indices":[0],"x":[[)" +
                                std::to_string(i) + R"(]],"y":[[1]],"tag":"tok)" + std::to_string(i) + R"("}}})");
         },
         R"("type":"update")", "tok2", 2},
        {"data patches",
         [&](HubFixture& f, int i) {
             from_source(f, R"({"type":"update","id":"p","payload":{"data_patch":{"k)" + std::to_string(i) +
                                R"(":"tok)" + std::to_string(i) + R"("}}})");
         },
         R"("type":"update")", "tok2", 2},
        {"a figure, then its extension",
         [&](HubFixture& f, int i) {
             // The figure sets plot and the extension sets plot_extend, so both are kept.
             from_source(f, i == 1 ? R"({"type":"update","id":"p","payload":{"plot":{"data":[{"x":[],"y":[]}],"layout":{"title":"tok1"}}}})"
                                   : R"({"type":"update","id":"p","payload":{"plot_extend":{"indices":[0],"x":[[1]],"y":[[2]],"tag":"tok2"}}})");
         },
         R"("type":"update")", "tok2", 2},
        {"a value, then another member",
         [&](HubFixture& f, int i) {
             from_source(f, i == 1 ? R"({"type":"update","id":"p","payload":{"value":"tok1"}})"
                                   : R"({"type":"update","id":"p","payload":{"label":"tok2"}})");
         },
         R"("type":"update")", "tok2", 2},
    };
    // Viewer 1 is watched, viewer 2 sends, and panel p is registered by source cam at the origin
    // before the queue is emptied.
    for (const auto& c : cases) {
        HubFixture f;
        auto v = f.add_viewer(1);
        f.add_viewer(2);
        f.add_source(10, "cam");
        from_source(f, R"({"type":"register","id":"p","x":0,"y":0})");
        drop_queued({v});
        // 64 filler messages back up the viewer's queue before the two steps arrive.
        for (int i = 0; i < 64; ++i) push_outbox(v, OutMsg::text("filler"));
        c.step(f, 1);
        c.step(f, 2);
        std::vector<std::string> about;
        for (const auto& t : texts(v)) {
            if (t.find(c.marker) != std::string::npos) about.push_back(t);
        }
        ASSERT_EQ(about.size(), c.kept) << c.what;
        // The last kept message of the kind must be the one from step 2.
        EXPECT_NE(about.back().find(c.latest), std::string::npos) << c.what << ": " << about.back();
    }
}
