// The front door against the running daemon: where requests may come from
// (Origin and Host), login tokens that cannot be guessed, bodies bounded
// before any login, chat that cannot pin memory, and panel roles that hold
// for subscribed copies and for the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/proc_stats.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::DaemonProcess;
using test::join;
using test::HttpReply;
using test::WsTestClient;
using test::kMeasureMemory;
using test::rss_kb;

// One raw request on a fresh connection; nothing when no reply came.
std::optional<HttpReply> raw(uint16_t port, const std::string& text, int timeout_seconds = 5) {
    Connection c(port, timeout_seconds);
    if (!c.ok() || !c.send_all(text)) return std::nullopt;
    return c.read_reply();
}

std::string upgrade(const std::string& host, const std::optional<std::string>& origin) {
    std::string r = "GET /ws HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (origin) r += "Origin: " + *origin + "\r\n";
    return r + "\r\n";
}

TEST(FrontDoor, OriginAndHostTable) {
    DaemonProcess d({"--self-url", "http://Canvas.Example:9000/"});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string p = std::to_string(d.port());
    const std::string other = std::to_string(d.port() == 65535 ? 1 : d.port() + 1);

    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* body;  // checked when set
    };
    const Case cases[] = {
        // The web client and programs.
        {"program, no Origin", upgrade("127.0.0.1:" + p, std::nullopt), 101, nullptr},
        {"same origin", upgrade("127.0.0.1:" + p, "http://127.0.0.1:" + p), 101, nullptr},
        {"same origin, case differs", upgrade("LocalHost:" + p, "http://localhost:" + p), 101, nullptr},
        {"IPv6 loopback literal", upgrade("[::1]:" + p, "http://[::1]:" + p), 101, nullptr},
        {"--self-url host", upgrade("canvas.example:9000", "http://canvas.example:9000"), 101, nullptr},
        {"default port of https", upgrade("canvas.example", "https://canvas.example"), 101, nullptr},
        {"default port written out", upgrade("canvas.example:443", "https://canvas.example"), 101, nullptr},
        // Pages of other sites.
        {"another local port", upgrade("127.0.0.1:" + p, "http://127.0.0.1:" + other), 403, "origin not allowed"},
        {"another host name", upgrade("127.0.0.1:" + p, "http://localhost:" + p), 403, "origin not allowed"},
        {"sandboxed frame", upgrade("127.0.0.1:" + p, "null"), 403, "origin not allowed"},
        {"https on another port", upgrade("canvas.example", "https://canvas.example:8443"), 403,
         "origin not allowed"},
        {"http against the https default", upgrade("canvas.example", "http://canvas.example:443"), 403,
         "origin not allowed"},
        // DNS rebinding: a name that is not this machine's.
        {"rebound name", upgrade("evil.example:" + p, std::nullopt), 403, "host not allowed"},
        {"rebound name, its own origin", upgrade("evil.example:" + p, "http://evil.example:" + p), 403,
         "host not allowed"},
        {"rebound page", "GET / HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 403, "host not allowed"},
        {"loopback name with a suffix", "GET /__health__ HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n\r\n", 403,
         "host not allowed"},
        {"other loopback address", "GET /__health__ HTTP/1.1\r\nHost: 127.0.0.2:" + p + "\r\n\r\n", 200, nullptr},
        {"localhost", "GET /__health__ HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, nullptr},
        // Malformed requests.
        {"HTTP/1.1 without Host", "GET /__health__ HTTP/1.1\r\n\r\n", 400, nullptr},
        {"two Host headers", "GET /__health__ HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
         nullptr},
        {"two Host headers on 1.0", "GET /__health__ HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
         400, nullptr},
        {"HTTP/1.0 without Host", "GET /__health__ HTTP/1.0\r\n\r\n", 200, nullptr},
        {"bare line feeds", "GET /__health__ HTTP/1.1\nHost: 127.0.0.1\n\n", 400, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = raw(d.port(), c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        }
        if (c.body) {
            EXPECT_EQ(r->body, c.body);
        }
        if (c.status != 101) {
            EXPECT_FALSE(r->has_header("Sec-WebSocket-Accept"));
        }
    }

    // A request line without a version, or ended by a bare line feed, is
    // refused at once, not after the header time-out.
    for (const char* text : {"GET / \r\n\r\n", "GET /__health__ HTTP/1.1\nHost: 127.0.0.1\n\n"}) {
        SCOPED_TRACE(text);
        auto start = std::chrono::steady_clock::now();
        auto r = raw(d.port(), text, 10);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

TEST(FrontDoor, ListenerOnEveryAddressServesEveryHost) {
    DaemonProcess d({"--host", "0.0.0.0"});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string p = std::to_string(d.port());
    auto page = raw(d.port(), "GET /__health__ HTTP/1.1\r\nHost: canvas.lan:" + p + "\r\n\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto same = raw(d.port(), upgrade("canvas.lan:" + p, "http://canvas.lan:" + p));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 101);
    // The Origin check holds on every listener.
    auto cross = raw(d.port(), upgrade("canvas.lan:" + p, "http://attacker.lan:" + p));
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 403);
    auto no_host = raw(d.port(), "GET /__health__ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(no_host);
    EXPECT_EQ(no_host->status, 400);
}

TEST(FrontDoor, LoginTokensAreRandomAndEndInTheCounter) {
    DaemonProcess d({"--password", "pw"});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string first = d.login("pw"), second = d.login("pw");
    for (const std::string& t : {first, second}) {
        SCOPED_TRACE(t);
        ASSERT_GT(t.size(), 32u);
        EXPECT_EQ(t.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(t.find_first_not_of("0123456789", 32), std::string::npos);
    }
    // The first id of the run went to the first login.
    EXPECT_EQ(first.substr(32), "1");
    EXPECT_GT(std::stoull(second.substr(32)), 1u);
    // Tokens made a moment apart share no leading digits as clock readings
    // would (a chance of one in 2^32 for random ones).
    size_t common = 0;
    while (common < 32 && first[common] == second[common]) ++common;
    EXPECT_LT(common, 8u) << first << " " << second;
    auto ws = join(d, "/ws", second);
    EXPECT_TRUE(ws);
}

TEST(FrontDoor, BodiesAreBoundedBeforeLogin) {
    DaemonProcess d({"--password", "pw"});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string token = d.login("pw");
    ASSERT_FALSE(token.empty());
    const long rss_before = rss_kb(d.pid());
    const std::string text = "Failed to buffer the request body: length limit exceeded";

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // A login form over 64 KiB is refused on its header...
        auto big = raw(d.port(), "POST /__auth__ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777216\r\n\r\n");
        ASSERT_TRUE(big);
        EXPECT_EQ(big->status, 413);
        EXPECT_EQ(big->body, text);

        // ...and a chunked one once it passes 64 KiB, while megabytes come.
        Connection c(d.port());
        ASSERT_TRUE(c.send_all("POST /__auth__ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
        const std::string chunk = "100000\r\n" + std::string(1 << 20, 'p') + "\r\n";
        for (int i = 0; i < 4; ++i)
            if (!c.send_all(chunk)) break;
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, text);

        // An upload without a session is refused before its body is sent.
        auto up = raw(d.port(), "POST /__upload__/t HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777216\r\n\r\n");
        ASSERT_TRUE(up);
        EXPECT_EQ(up->status, 401);
        EXPECT_EQ(up->body, "login required");
    }
    // A form just under the limit is still read and judged.
    std::string form = "password=" + std::string(65536 - 9, 'x');
    EXPECT_EQ(d.http("POST", "/__auth__", {}, form).status, 401);
    EXPECT_EQ(d.http("POST", "/__auth__", {}, form + "x").status, 413);
    // With a session the upload's body is read (no source answers it).
    EXPECT_EQ(d.http("POST", "/__upload__/t", {{"Cookie", "pc_session=" + token}}, "data").status, 404);
    if (kMeasureMemory) {
        EXPECT_LT(rss_kb(d.pid()) - rss_before, 8 * 1024);
    }
}

TEST(FrontDoor, ChatHistoryIsBoundedInBytes) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    auto a = join(d, "/ws?vname=a");
    auto b = join(d, "/ws?vname=b");
    ASSERT_TRUE(a && b);
    const long rss_before = rss_kb(d.pid());

    // Three of 400,000 characters fill the megabyte past its end, so the
    // first one goes; one of 4 MiB is delivered but never kept.
    std::vector<std::string> texts;
    for (char ch : {'1', '2', '3'}) texts.emplace_back(400'000, ch);
    texts.emplace_back(4 << 20, '4');
    for (const auto& t : texts) {
        ASSERT_TRUE(a->send_json({{"type", "chat"}, {"text", t}}));
        for (auto* v : {a.get(), b.get()}) {
            auto live = v->next_of_type("chat", 10s);
            ASSERT_TRUE(live);
            EXPECT_EQ((*live)["text"], t);
        }
    }
    // Five of 20 MiB are there for the memory bound below; a sanitizer build,
    // which cannot measure it, spends half a minute on each, so skips them.
    for (int i = 0; kMeasureMemory && i < 5; ++i) {
        ASSERT_TRUE(a->send_json({{"type", "chat"}, {"text", std::string(20 << 20, 'z')}}));
        ASSERT_TRUE(a->next_of_type("chat", 30s));
        ASSERT_TRUE(b->next_of_type("chat", 30s));
    }
    // The speaker's session keeps a read buffer sized for its largest
    // message while it lasts; both leave, so only what the canvas keeps stays.
    a.reset();
    b.reset();

    auto newcomer = join(d, "/ws?vname=c");
    ASSERT_TRUE(newcomer);
    std::vector<std::string> history;
    while (auto m = newcomer->next_of_type("chat", 1s)) history.push_back((*m)["text"]);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0], texts[1]);
    EXPECT_EQ(history[1], texts[2]);
    if (kMeasureMemory) {
        // Five chats of 20 MiB went through; kept, they would hold over
        // 100 MiB. The allocator may keep a few such blocks it freed for
        // reuse (up to 60 MiB has been seen), so the bound sits between.
        long grown = 0;
        for (int i = 0; i < 50; ++i) {
            grown = rss_kb(d.pid()) - rss_before;
            if (grown < 40 * 1024) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_LT(grown, 90 * 1024);
    }

    // A hundred small ones push the large ones out and are kept, all of them.
    a = join(d, "/ws?vname=a2");
    b = join(d, "/ws?vname=b2");
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(a->send_json({{"type", "chat"}, {"text", "m" + std::to_string(i)}}));
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(a->next_of_type("chat") && b->next_of_type("chat"));
    auto late = join(d, "/ws?vname=d");
    ASSERT_TRUE(late);
    history.clear();
    while (auto m = late->next_of_type("chat", 1s)) history.push_back((*m)["text"]);
    ASSERT_EQ(history.size(), 100u);
    EXPECT_EQ(history.front(), "m1");
    EXPECT_EQ(history.back(), "m100");
}

TEST(FrontDoor, RolesHoldForSubscribedCopiesAndTheListing) {
    DaemonProcess d({"--password", "pw"}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad,guest=gu"}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string admin_token = d.login("ad"), guest_token = d.login("gu"), plain_token = d.login("pw");
    ASSERT_FALSE(admin_token.empty() || guest_token.empty() || plain_token.empty());

    auto src = join(d, "/ws?source=1&label=plant", plain_token);
    ASSERT_TRUE(src);
    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "locked"}, {"kind", "slider"},
                                {"roles", {"admin"}}, {"x", 0}, {"y", 0}}));
    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "open"}, {"kind", "slider"}, {"x", 0}, {"y", 0}}));
    auto admin = join(d, "/ws?vname=admin", admin_token);
    auto admin2 = join(d, "/ws?vname=admin2", admin_token);
    auto guest = join(d, "/ws?vname=guest", guest_token);
    ASSERT_TRUE(admin && admin2 && guest);
    std::string sid;
    std::vector<Json> before_sid;
    for (int i = 0; i < 10 && sid.empty(); ++i) {
        auto ms = admin->next_of_type("merge_sources", 5s, &before_sid);
        ASSERT_TRUE(ms);
        for (const auto& s : (*ms)["sources"])
            if (s["label"] == "plant") sid = s["sid"];
    }
    ASSERT_FALSE(sid.empty());
    // The source's registrations may be taken after the viewers joined: the
    // operations below must meet both panels registered, roles and all. The
    // source's messages are handled in order, so "open" comes last.
    auto is_open_register = [&](const Json& m) {
        return m.value("type", "") == "register" && m.value("id", "") == sid + ":open";
    };
    bool open_registered = std::any_of(before_sid.begin(), before_sid.end(), is_open_register);
    while (!open_registered) {
        auto reg = admin->next_of_type("register");
        ASSERT_TRUE(reg) << "the panels were never registered";
        open_registered = is_open_register(*reg);
    }

    for (auto* v : {admin2.get(), guest.get()})
        for (const char* id : {"locked", "open"})
            ASSERT_TRUE(v->send_json({{"type", "subscribe"}, {"id", sid + ":" + id}}));
    // A connection's messages are handled in order, so once its new name
    // shows in a presence list, its subscriptions are in.
    for (auto [v, name] : {std::pair{admin2.get(), "ready-admin2"}, std::pair{guest.get(), "ready-guest"}}) {
        ASSERT_TRUE(v->send_json({{"type", "set_name"}, {"name", name}}));
        bool renamed = false;
        while (!renamed) {
            auto p = v->next_of_type("presence");
            ASSERT_TRUE(p);
            for (const auto& e : (*p)["viewers"]) renamed = renamed || e["name"] == name;
        }
    }
    ASSERT_TRUE(admin->send_json({{"type", "input"}, {"id", sid + ":locked"}, {"payload", {{"v", "secret"}}}}));
    ASSERT_TRUE(admin->send_json({{"type", "input"}, {"id", sid + ":open"}, {"payload", {{"v", "public"}}}}));

    // admin2 gets both copies; the guest only the open panel's.
    std::vector<std::string> seen2, seen_guest;
    while (seen2.size() < 2) {
        auto m = admin2->next_of_type("input", 5s);
        ASSERT_TRUE(m);
        seen2.push_back((*m)["payload"]["v"]);
    }
    EXPECT_EQ(seen2, (std::vector<std::string>{"secret", "public"}));
    while (auto m = guest->next_of_type("input", 1s)) seen_guest.push_back((*m)["payload"]["v"]);
    EXPECT_EQ(seen_guest, (std::vector<std::string>{"public"}));

    auto listed = [&](const std::string& token) {
        HttpReply r = d.http("GET", "/__describe__", {{"Cookie", "pc_session=" + token}});
        EXPECT_EQ(r.status, 200);
        Json listing = Json::parse(r.body);
        std::vector<std::string> ids;
        for (const auto& c : listing["components"]) ids.push_back(c["id"]);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(listed(admin_token), (std::vector<std::string>{sid + ":locked", sid + ":open"}));
    EXPECT_EQ(listed(guest_token), (std::vector<std::string>{sid + ":open"}));
    EXPECT_EQ(listed(plain_token), (std::vector<std::string>{sid + ":open"}));
}

}  // namespace
}  // namespace rz
