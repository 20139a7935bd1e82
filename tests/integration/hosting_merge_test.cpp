// Two real daemons on loopback: one merges the other's canvas through a peer link.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

using namespace rz;
using namespace rz::test;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<WsTestClient> viewer(uint16_t port) { return open_ws(port, "/ws"); }

std::unique_ptr<WsTestClient> source(uint16_t port, const std::string& label) {
    return open_ws(port, "/ws?source=1&label=" + label);
}

std::string peer_key(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

bool has_label(const Json& merge_sources, const std::string& label) {
    for (const auto& e : merge_sources["sources"])
        if (e.value("label", "") == label) return true;
    return false;
}

// The next text message whose raw text satisfies `pred`, as raw text.
std::optional<std::string> next_raw(WsTestClient& c, const std::function<bool(const std::string&)>& pred,
                                    std::chrono::milliseconds timeout = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto f = c.next_frame(left);
        if (!f) return std::nullopt;
        if (f->type == WsFrame::Type::Text && pred(f->payload)) return f->payload;
    }
    return std::nullopt;
}

// Sets up the peer (B) with a source "cam" holding panel "btn" (the peer's
// first source, s0), and this daemon (A) with a local source first, so that
// the link is A's s1.
struct MergedPair {
    DaemonProcess b;
    std::unique_ptr<WsTestClient> cam;
    DaemonProcess a;
    std::unique_ptr<WsTestClient> local;
    std::unique_ptr<WsTestClient> va;
    std::string label;

    MergedPair() {
        cam = source(b.port(), "cam");
        if (!cam) throw std::runtime_error("the peer's source could not connect");
        cam->send_json(Json::parse(R"({"type":"register","id":"btn","x":10,"y":20,"kind":"button"})"));
        local = source(a.port(), "local");
        va = viewer(a.port());
        if (!local || !va) throw std::runtime_error("could not connect to this daemon");
        label = peer_key(b.port());
    }

    void merge() {
        va->send_json({{"type", "merge_add"}, {"uri", label}});
    }
};

}  // namespace

TEST(HostingMerge, PeerPanelInputAndStreamsTravelThroughTheLink) {
    MergedPair p;
    ASSERT_TRUE(p.cam && p.local && p.va);
    ASSERT_TRUE(p.va->next_of_type("welcome"));
    // The local source must be registered before the link so that it takes s1.
    ASSERT_TRUE(wait_merge_entry(*p.va, "local"));
    p.merge();

    auto entry = wait_merge_entry(*p.va, p.label, "live");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["sid"], "s1");
    EXPECT_EQ((*entry)["uri"], "dialin:" + p.label);

    // The peer's panel shows here with nested ids and this side's owner.
    auto reg = p.va->next_of_type("register");
    ASSERT_TRUE(reg);
    EXPECT_EQ((*reg)["id"], "s1:s0:btn");
    EXPECT_EQ((*reg)["owner"], p.label);

    // A viewer's input here reaches the source on the peer, ids stripped twice.
    p.va->send_json({{"type", "input"}, {"id", "s1:s0:btn"}, {"payload", {{"v", 7}}}});
    auto input = p.cam->next_of_type("input");
    ASSERT_TRUE(input);
    EXPECT_EQ((*input)["id"], "btn");
    EXPECT_EQ((*input)["payload"]["v"], 7);

    // A stream frame of the peer's source arrives under the nested name.
    p.cam->send_binary(binary_frame(1, "cam", "JPEGDATA"));
    auto bin = p.va->next_binary(10000ms);
    ASSERT_TRUE(bin);
    EXPECT_EQ(*bin, binary_frame(1, "s1:s0:cam", "JPEGDATA"));
}

TEST(HostingMerge, OffsetShiftsThePeerPanels) {
    MergedPair p;
    ASSERT_TRUE(p.cam && p.local && p.va);
    p.merge();
    ASSERT_TRUE(wait_merge_entry(*p.va, p.label, "live"));
    ASSERT_TRUE(p.va->next_of_type("register"));

    p.va->send_json(Json::parse(R"({"type":"merge_offset","sid":"s1","x":100,"y":0})"));
    auto update = next_raw(*p.va, [](const std::string& t) { return t.find("\"type\":\"update\"") != std::string::npos; });
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, R"({"id":"s1:s0:btn","payload":{"x":110.0,"y":20.0},"type":"update"})");
    auto entry = wait_merge_entry(*p.va, p.label);
    ASSERT_TRUE(entry);
    EXPECT_EQ(to_text((*entry)["offset"]), "[100.0,0.0]");
}

TEST(HostingMerge, RemoveStopsTheLinkForGoodAndRemergeGetsANewSid) {
    MergedPair p;
    ASSERT_TRUE(p.cam && p.local && p.va);
    auto vb = viewer(p.b.port());
    ASSERT_TRUE(vb);
    auto first = vb->next_of_type("presence");
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)["count"], 2);  // the source "cam" and this viewer

    p.merge();
    ASSERT_TRUE(wait_merge_entry(*p.va, p.label, "live"));
    ASSERT_TRUE(p.va->next_of_type("register"));
    // The link is one more viewer on the peer.
    std::optional<Json> pres;
    do {
        pres = vb->next_of_type("presence", 10000ms);
    } while (pres && (*pres)["count"] != 3);
    ASSERT_TRUE(pres);

    p.va->send_json({{"type", "merge_remove"}, {"sid", "s1"}});
    auto removed = p.va->next_of_type("remove");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["id"], "s1:s0:btn");
    auto ms = p.va->next_of_type("merge_sources");
    ASSERT_TRUE(ms);
    EXPECT_FALSE(has_label(*ms, p.label));

    // The peer sees its viewer leave, and the link does not come back.
    do {
        pres = vb->next_of_type("presence", 10000ms);
    } while (pres && (*pres)["count"] != 2);
    ASSERT_TRUE(pres);
    // A reconnect (one second after a loss) would show as a new presence.
    EXPECT_FALSE(vb->next_of_type("presence", 2500ms));

    // A chat on the peer no longer reaches this daemon.
    vb->send_json({{"type", "chat"}, {"text", "after remove"}});
    ASSERT_TRUE(vb->next_of_type("chat"));
    EXPECT_FALSE(p.va->next_of_type("chat", 1500ms));

    // Merging again makes a new link with a new source id.
    p.merge();
    auto again = wait_merge_entry(*p.va, p.label, "live");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["sid"], "s2");
}

TEST(HostingMerge, PeerRestartGoesOfflineThenReattachesUnderTheSameSid) {
    auto b = std::make_unique<DaemonProcess>();
    uint16_t port_b = b->port();
    auto cam = source(port_b, "cam");
    ASSERT_TRUE(cam);
    cam->send_json(Json::parse(R"({"type":"register","id":"btn","x":1,"y":2})"));
    DaemonProcess a;
    auto va = viewer(a.port());
    ASSERT_TRUE(va);
    const std::string label = peer_key(port_b);
    va->send_json({{"type", "merge_add"}, {"uri", label}});
    auto live = wait_merge_entry(*va, label, "live");
    ASSERT_TRUE(live);
    const std::string sid = (*live)["sid"];
    ASSERT_TRUE(va->next_of_type("register"));

    cam.reset();
    b.reset();  // killed
    auto greyed = next_raw(*va, [&](const std::string& t) { return t.find("\"operable\":false") != std::string::npos; });
    ASSERT_TRUE(greyed);
    EXPECT_EQ(*greyed, "{\"id\":\"" + sid + ":s0:btn\",\"payload\":{\"opacity\":0.45,\"operable\":false},\"type\":\"update\"}");
    ASSERT_TRUE(wait_merge_entry(*va, label, "offline"));

    // The peer comes back on the same port; its source registers again.
    DaemonProcess b2({"--port", std::to_string(port_b)});
    ASSERT_FALSE(b2.banner().empty());
    auto cam2 = source(port_b, "cam");
    ASSERT_TRUE(cam2);
    cam2->send_json(Json::parse(R"({"type":"register","id":"btn","x":1,"y":2})"));
    auto back = wait_merge_entry(*va, label, "live", 15000ms);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["sid"], sid);
    auto reg = va->next_of_type("register", 10000ms);
    ASSERT_TRUE(reg);
    EXPECT_EQ((*reg)["id"], sid + ":s0:btn");
}

TEST(HostingMerge, ProtectedPeerAsksForThePassword) {
    DaemonProcess b({"--password", "s3cret &x"});
    DaemonProcess a;
    auto va = viewer(a.port());
    ASSERT_TRUE(va);
    const std::string label = peer_key(b.port());
    const std::string url = "ws://" + label + "/ws";
    const std::string tail = "\",\"uri\":\"" + url + "\"}";
    auto is_merge_reply = [](const std::string& t) { return t.find("\"type\":\"merge_auth") != std::string::npos; };

    va->send_json({{"type", "merge_add"}, {"uri", label}});
    EXPECT_EQ(next_raw(*va, is_merge_reply), "{\"label\":\"" + label + "\",\"type\":\"merge_auth_required" + tail);

    va->send_json({{"type", "merge_auth"}, {"uri", label}, {"password", "wrong"}});
    EXPECT_EQ(next_raw(*va, is_merge_reply), "{\"label\":\"" + label + "\",\"type\":\"merge_auth_failed" + tail);

    va->send_json({{"type", "merge_auth"}, {"uri", "http://" + label + "/"}, {"password", "s3cret &x"}});
    auto live = wait_merge_entry(*va, label, "live");
    ASSERT_TRUE(live);
}

TEST(HostingMerge, ChatReachesEveryConnectionOnceWithoutEcho) {
    MergedPair p;
    ASSERT_TRUE(p.cam && p.local && p.va);
    auto vb = viewer(p.b.port());
    ASSERT_TRUE(vb);
    p.merge();
    ASSERT_TRUE(wait_merge_entry(*p.va, p.label, "live"));
    // Wait until the peer lists the link beside its source and viewer.
    std::optional<Json> pres;
    do {
        pres = vb->next_of_type("presence", 10000ms);
    } while (pres && (*pres)["count"] != 3);
    ASSERT_TRUE(pres);

    auto count_chats = [](WsTestClient& c, const std::string& text) {
        int n = 0;
        while (auto m = c.next_json(1500ms)) {
            if ((*m)["type"] == "chat" && (*m)["text"] == text) ++n;
        }
        return n;
    };

    p.va->send_json({{"type", "chat"}, {"text", "from a"}});
    EXPECT_EQ(count_chats(*p.va, "from a"), 1);
    EXPECT_EQ(count_chats(*vb, "from a"), 1);
    EXPECT_EQ(count_chats(*p.local, "from a"), 1);
    EXPECT_EQ(count_chats(*p.cam, "from a"), 1);

    vb->send_json({{"type", "chat"}, {"text", "from b"}});
    EXPECT_EQ(count_chats(*vb, "from b"), 1);
    EXPECT_EQ(count_chats(*p.va, "from b"), 1);
    EXPECT_EQ(count_chats(*p.local, "from b"), 1);
    EXPECT_EQ(count_chats(*p.cam, "from b"), 1);
}

// The host canvas holds at most 64 MiB: a draw past it is refused and its
// sender told so, a newcomer's sync stays within the bound, and a full
// canvas still crosses a peer link in one message.
TEST(HostingMerge, AFullCanvasIsRefusedMoreAndStillCrossesTheLink) {
    const size_t limit = size_t{64} << 20;
    DaemonProcess b;
    auto vb = viewer(b.port());
    ASSERT_TRUE(vb && vb->next_of_type("welcome"));
    // Four records that fill the canvas to 40 bytes below its bound; each
    // takes its id quoted, a colon, the record and a comma.
    auto record = [](size_t pad) { return Json{{"pad", std::string(pad, 'x')}, {"type", "rect"}}; };
    auto size = [](const std::string& id, const Json& r) { return id.size() + 4 + to_text(r).size(); };
    Json added = Json::object();
    size_t left = limit - 40;
    for (int i = 0; i < 4; ++i) {
        std::string id = "fill" + std::to_string(i);
        size_t pad = i < 3 ? (limit - 40) / 4 : left - size(id, record(0));
        added[id] = record(pad);
        left -= size(id, added[id]);
    }
    ASSERT_EQ(left, 0u);
    ASSERT_TRUE(vb->send_json({{"type", "draw"}, {"diff", {{"added", added}, {"removed", Json::object()}, {"updated", Json::object()}}}}));
    added = Json();
    // 49 bytes more do not fit: the sender is told to drop them.
    ASSERT_TRUE(vb->send_json(
        Json::parse(R"({"type":"draw","diff":{"added":{"extra":{"a":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}}}})")));
    auto refused = vb->next_of_type("draw", 30000ms);
    ASSERT_TRUE(refused);
    EXPECT_EQ(to_text(*refused),
              R"({"diff":{"added":{},"removed":{"extra":{}},"updated":{}},"reason":"canvas_full","type":"draw"})");

    // A newcomer gets the canvas, without the refused record, in one message
    // within the bound.
    auto newcomer = viewer(b.port());
    ASSERT_TRUE(newcomer);
    auto sync = next_raw(*newcomer, [](const std::string& t) { return t.find(R"("type":"draw")") != std::string::npos; }, 30000ms);
    ASSERT_TRUE(sync);
    EXPECT_LT(sync->size(), limit + 100);
    auto synced = parse_json(*sync);
    ASSERT_TRUE(synced);
    std::vector<std::string> ids;
    for (const auto& [id, r] : (*synced)["diff"]["added"].items()) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"fill0", "fill1", "fill2", "fill3"}));
    sync.reset();
    synced.reset();

    // Another daemon that merges this one gets the whole canvas through its link.
    DaemonProcess a;
    auto va = viewer(a.port());
    ASSERT_TRUE(va && va->next_of_type("welcome"));
    va->send_json({{"type", "merge_add"}, {"uri", peer_key(b.port())}});
    auto merged = next_raw(*va, [](const std::string& t) {
        return t.find(R"("type":"draw")") != std::string::npos && t.find(R"(:fill3")") != std::string::npos;
    }, 60000ms);
    ASSERT_TRUE(merged) << "the canvas never crossed the link";
    EXPECT_GT(merged->size(), limit - 100);
}
