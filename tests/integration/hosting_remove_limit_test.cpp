// A source removed from the canvas is told so; and the number of peer links
// running at once is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

using namespace rz;
using namespace rz::test;
using namespace std::chrono_literals;

namespace {

// The latest "merge_sources" entry of `label` once `ok` holds for it, within
// `timeout`; nothing when it never does.
std::optional<Json> wait_entry(WsTestClient& v, const std::string& label, bool want_listed,
                               std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = v.next_of_type("merge_sources", left);
        if (!m) return std::nullopt;
        std::optional<Json> found;
        for (const auto& e : (*m)["sources"])
            if (e.value("label", "") == label && (!want_listed || e.value("status", "") == "live")) found = e;
        if (want_listed == found.has_value()) return found ? found : Json(*m);
    }
}

}  // namespace

TEST(HostingRemove, DirectSourceGetsANormalCloseWithTheReasonAfterItsEntryIsGone) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty());
    auto src = open_ws(d.port(), "/ws?source=1&label=cam");
    auto v = open_ws(d.port(), "/ws");
    ASSERT_TRUE(src && v);
    src->send_json(Json::parse(R"({"type":"register","id":"btn","x":1,"y":2,"kind":"button"})"));
    auto entry = wait_entry(*v, "cam", true, 10s);
    ASSERT_TRUE(entry);
    // The panel is up before the removal.
    for (int i = 0; i < 100 && d.http("GET", "/__describe__").body.find("btn") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(d.http("GET", "/__describe__").body.find("btn"), std::string::npos);

    v->send_json({{"type", "merge_remove"}, {"sid", (*entry)["sid"]}});

    std::optional<WsFrame> close;
    for (;;) {
        auto f = src->next_frame(10s);
        ASSERT_TRUE(f) << "no close frame";
        if (f->type == WsFrame::Type::Close) {
            close = f;
            break;
        }
    }
    EXPECT_EQ(close->payload, std::string("\x03\xE8", 2) + "removed from the canvas");
    // By then its panels are off the canvas.
    EXPECT_EQ(d.http("GET", "/__describe__").body, R"({"components":[]})");

    // The source answers the close and the daemon ends the connection.
    ASSERT_TRUE(src->send_close());
    EXPECT_TRUE(src->wait_disconnect(10s));

}

TEST(HostingLinks, AnAddressNoRequestCanBeMadeFromIsDroppedAndTheDaemonGoesOn) {
    DaemonProcess peer, d;
    ASSERT_FALSE(d.banner().empty());
    ASSERT_FALSE(peer.banner().empty());
    auto v = open_ws(d.port(), "/ws");
    ASSERT_TRUE(v);
    // "10.0.0.5" alone reads as a port of this machine that is no number:
    // its link gives up at once and takes itself off the list of links.
    for (int i = 0; i < 40; ++i) v->send_json({{"type", "merge_add"}, {"uri", "10.0.0." + std::to_string(i)}});
    auto src = open_ws(d.port(), "/ws?source=1&label=after");
    ASSERT_TRUE(src);
    EXPECT_TRUE(wait_entry(*v, "after", true, 10s));
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
    // None of them holds a place among the links.
    const std::string key = "127.0.0.1:" + std::to_string(peer.port());
    v->send_json({{"type", "merge_add"}, {"uri", key}});
    EXPECT_TRUE(wait_entry(*v, key, true, 20s));
}

TEST(HostingLinks, AtMost32PeerLinksRunAtOnce) {
    DaemonProcess b, c, a;
    ASSERT_FALSE(a.banner().empty());
    ASSERT_FALSE(b.banner().empty());
    ASSERT_FALSE(c.banner().empty());
    auto v = open_ws(a.port(), "/ws");
    ASSERT_TRUE(v);
    // 31 links to ports where no canvas answers, redialling in the background.
    // Distinct ones: the kernel may hand out a port it gave a moment ago, and
    // the same address twice is one link.
    std::set<uint16_t> dead;
    while (dead.size() < 31) dead.insert(free_port());
    // Eight joins run at a time and the others are dropped: asked for again
    // and again, each gets its turn once a refused probe has ended (an
    // address already linked, or being probed, is dropped each time).
    for (int round = 0; round < 20; ++round) {
        for (uint16_t port : dead)
            v->send_json({{"type", "merge_add"}, {"uri", "127.0.0.1:" + std::to_string(port)}});
        std::this_thread::sleep_for(50ms);
    }
    const std::string b_key = "127.0.0.1:" + std::to_string(b.port());
    const std::string c_key = "127.0.0.1:" + std::to_string(c.port());
    // The 32nd runs.
    v->send_json({{"type", "merge_add"}, {"uri", b_key}});
    auto b_entry = wait_entry(*v, b_key, true, 20s);
    ASSERT_TRUE(b_entry);
    std::this_thread::sleep_for(1s);  // every refused probe has long been answered

    // The 33rd is dropped.
    v->send_json({{"type", "merge_add"}, {"uri", c_key}});
    EXPECT_FALSE(wait_entry(*v, c_key, true, 3s));

    // One removed, one place again.
    v->send_json({{"type", "merge_remove"}, {"sid", (*b_entry)["sid"]}});
    ASSERT_TRUE(wait_entry(*v, b_key, false, 10s));
    v->send_json({{"type", "merge_add"}, {"uri", c_key}});
    EXPECT_TRUE(wait_entry(*v, c_key, true, 20s));
}
