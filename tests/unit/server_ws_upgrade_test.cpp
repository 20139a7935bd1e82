/*
 * Tests ws_handler, which answers a WebSocket upgrade request with either a plain-text rejection
 * or a 101 that switches protocols. upgrade_request builds a request that passes every check, and
 * each case breaks one part of it, so the expected message shows which check ran first.
 */
#include <gtest/gtest.h>

#include "server/ws_upgrade.hpp"

namespace rz {
namespace {

HttpRequest upgrade_request() {
    HttpRequest r;
    r.method = http::verb::get;
    r.path = "/ws";
    // Connection lists upgrade among other tokens and the Upgrade value is mixed case, so the
    // accepted baseline requires token-wise, case-insensitive matching.
    r.headers.set(http::field::connection, "keep-alive, Upgrade");
    r.headers.set(http::field::upgrade, "WebSocket");
    r.headers.set(http::field::sec_websocket_version, "13");
    r.headers.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    // Without this flag the request fails with 426 once the header checks pass.
    r.upgradable = true;
    return r;
}

TEST(WsHandler, RejectionsInOrder) {
    struct Case {
        const char* what;
        void (*change)(HttpRequest&);
        unsigned status;
        const char* text;
    };
    // Checks run in this order: the method (405), then Connection, Upgrade, Version and Key (400),
    // then upgradable (426), Origin (403) and finally the session (401). A request with no headers
    // at all fails at Connection, which shows that check comes first.
    const Case cases[] = {
        {"HEAD", [](HttpRequest& r) { r.method = http::verb::head; }, 405, "Request method must be `GET`"},
        {"no headers at all", [](HttpRequest& r) { r.headers = {}; }, 400,
         "Connection header did not include 'upgrade'"},
        {"Connection keep-alive", [](HttpRequest& r) { r.headers.set(http::field::connection, "keep-alive"); },
         400, "Connection header did not include 'upgrade'"},
        {"Connection not UTF-8", [](HttpRequest& r) { r.headers.set(http::field::connection, "upgrade\xff"); },
         400, "Connection header did not include 'upgrade'"},
        {"Upgrade missing", [](HttpRequest& r) { r.headers.erase(http::field::upgrade); }, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"Upgrade h2c", [](HttpRequest& r) { r.headers.set(http::field::upgrade, "h2c"); }, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"first Upgrade header counts",
         [](HttpRequest& r) {
             r.headers.erase(http::field::upgrade);
             // Only the first Upgrade header is read, so a later websocket value does not help.
             r.headers.insert(http::field::upgrade, "h2c");
             r.headers.insert(http::field::upgrade, "websocket");
         },
         400, "`Upgrade` header did not include 'websocket'"},
        {"Version 8", [](HttpRequest& r) { r.headers.set(http::field::sec_websocket_version, "8"); }, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"Version missing", [](HttpRequest& r) { r.headers.erase(http::field::sec_websocket_version); }, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"Key missing", [](HttpRequest& r) { r.headers.erase(http::field::sec_websocket_key); }, 400,
         "`Sec-WebSocket-Key` header missing"},
        {"not upgradable", [](HttpRequest& r) { r.upgradable = false; }, 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {"Origin of another port, before the session check",
         [](HttpRequest& r) {
             r.headers.set(http::field::host, "127.0.0.1:8080");
             // Origin must match Host including the port. An Origin without a Host is refused, and
             // so are two Origins that differ.
             r.headers.set(http::field::origin, "http://127.0.0.1:8081");
         },
         403, "origin not allowed"},
        {"Origin without a Host", [](HttpRequest& r) { r.headers.set(http::field::origin, "http://127.0.0.1"); },
         403, "origin not allowed"},
        {"a second Origin that differs",
         [](HttpRequest& r) {
             r.headers.set(http::field::host, "a.example");
             r.headers.insert(http::field::origin, "http://a.example");
             r.headers.insert(http::field::origin, "http://b.example");
         },
         403, "origin not allowed"},
        {"same Origin, no session",
         [](HttpRequest& r) {
             r.headers.set(http::field::host, "a.example");
             // The scheme is not compared: an https Origin with a matching host passes on to the
             // session check.
             r.headers.set(http::field::origin, "https://a.example");
         },
         401, "login required"},
        {"no session", [](HttpRequest&) {}, 401, "login required"},
    };
    auto sp = make_shared_state();
    sp->st.password = "pw";  // protected: the upgrade checks still come first
    for (const auto& c : cases) {
        HttpRequest req = upgrade_request();
        c.change(req);
        HttpResponse r = ws_handler(sp, req);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body_view(), c.text) << c.what;
        EXPECT_EQ(r.headers[http::field::content_type], "text/plain; charset=utf-8") << c.what;
        // No rejection sets the upgrade flag, and each one has a plain-text body.
        EXPECT_FALSE(r.upgrade) << c.what;
    }
}

TEST(WsHandler, AcceptsWithExactlyThreeHeaders) {
    auto sp = make_shared_state();
    sp->st.password = "pw";
    // A live session with a role lets the upgrade through on the protected canvas.
    sp->st.login_sessions["tok"] = {"admin", SteadyClock::now() + std::chrono::hours(1)};
    HttpRequest req = upgrade_request();
    req.headers.set(http::field::cookie, "pc_session=tok");
    // The requested subprotocol is not echoed back.
    req.headers.set(http::field::sec_websocket_protocol, "chat");
    HttpResponse r = ws_handler(sp, req);
    EXPECT_EQ(r.status, 101u);
    EXPECT_TRUE(r.body_view().empty());
    EXPECT_TRUE(r.upgrade);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : r.headers) headers.emplace_back(f.name_string(), f.value());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}};
    // Exactly these three headers, in this order and spelling, with no Content-Type.
    EXPECT_EQ(headers, want);
}

}  // namespace
}  // namespace rz
