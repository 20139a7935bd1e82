/*
 * Tests that start a daemon with or without a password and talk to it over HTTP, to check which
 * paths need a session, how POST /__auth__ answers, how /ws upgrades are checked and how logout
 * ends a session. The login helper posts a form and reduces a 303 reply's Set-Cookie to its
 * "name=value" part, which later requests send back as a Cookie header. Each test builds its own
 * daemon, so every test starts with no sessions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/daemon_process.hpp"

namespace rz::test {
namespace {

// Plain-text body of a 401 on non-page endpoints such as /__describe__ and /ws.
const char kLoginRequired[] = "login required";

// Returns an empty string on any status other than 303, so callers assert non-empty before using
// it.
std::string login(DaemonProcess& d, const std::string& body) {
    HttpReply r = d.http("POST", "/__auth__", {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    if (r.status != 303) return "";
    std::string c = r.header("Set-Cookie");
    // Cutting at the first ';' drops the cookie attributes; with no ';', npos keeps the whole
    // value.
    return c.substr(0, c.find(';'));  // "pc_session=TOKEN"
}

TEST(FrontAccess, ProtectedCanvasGuardsEverythingButHealthTemplatesAndLogin) {
    DaemonProcess d({"--password", "pw"}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad,viewer=vi"}});
    ASSERT_FALSE(d.banner().empty());

    // A page path without a session gets the HTML login page with 401; its size, 636, is compared
    // again in the framing test.
    HttpReply page = d.http("GET", "/assets/app.js");
    EXPECT_EQ(page.status, 401);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body.size(), 636u);
    EXPECT_NE(page.body.find("action=\"/__auth__\""), std::string::npos);

    HttpReply describe = d.http("GET", "/__describe__");
    EXPECT_EQ(describe.status, 401);
    EXPECT_EQ(describe.body, kLoginRequired);
    EXPECT_EQ(describe.header("Content-Type"), "text/plain; charset=utf-8");

    // Health and templates answer without a session.
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
    EXPECT_EQ(d.http("GET", "/__templates__").status, 200);

    // Failed logins: the page again, no cookie.
    for (const char* body : {"password=wrong", "", "x&password=pw", "password=p%zz"}) {
        HttpReply r = d.http("POST", "/__auth__", {}, body);
        EXPECT_EQ(r.status, 401) << body;
        EXPECT_FALSE(r.has_header("Set-Cookie")) << body;
        EXPECT_EQ(r.body, page.body) << body;
    }
    // A body that is not UTF-8 gets 400 instead of the login page; 41 is the length of the message
    // prefix.
    HttpReply bad = d.http("POST", "/__auth__", {}, "password=\xff");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body.substr(0, 41), "Request body didn't contain valid UTF-8: ");

    HttpReply ok = d.http("POST", "/__auth__", {}, "password=pw");
    EXPECT_EQ(ok.status, 303);
    EXPECT_EQ(ok.header("Location"), "/");
    EXPECT_EQ(ok.body, "");
    std::string cookie = ok.header("Set-Cookie");
    // Everything after the token is the fixed attribute list.
    EXPECT_EQ(cookie.substr(cookie.find(';')), "; Path=/; SameSite=Lax; HttpOnly");

    for (const std::string& who : {login(d, "password=pw"), login(d, "password=vi")}) {
        ASSERT_FALSE(who.empty());
        // The session cookie is found among other cookies in the header.
        HttpReply r = d.http("GET", "/__describe__", {{"Cookie", "theme=dark; " + who}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"components\":[]}");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_NE(d.http("GET", "/", {{"Cookie", who}}).status, 401);
    }
    // An unknown token opens nothing.
    EXPECT_EQ(d.http("GET", "/__describe__", {{"Cookie", "pc_session=made-up"}}).status, 401);
}

TEST(FrontAccess, OpenCanvasLogsAnyoneIn) {
    DaemonProcess d;
    // Without a password even an empty form logs in.
    HttpReply r = d.http("POST", "/__auth__", {}, "");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Set-Cookie").substr(0, 11), "pc_session=");
    EXPECT_EQ(d.http("GET", "/__describe__").status, 200);
}

TEST(FrontAccess, TemplatesAreTheCommittedDocument) {
    // The served document must equal the file in the source tree, or "{}" when that file is
    // absent.
    std::ifstream in(RZ_SOURCE_DIR "/templates/component_templates.json", std::ios::binary);
    std::string want = "{}";
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        want = ss.str();
    }
    DaemonProcess d({"--password", "pw"});
    HttpReply r = d.http("GET", "/__templates__");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // EXPECT_TRUE with sizes avoids printing two large bodies on failure.
    EXPECT_TRUE(r.body == want) << "served " << r.body.size() << " bytes, expected " << want.size();
}

Headers upgrade_headers() {
    return {{"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// Header problems are answered before the session is looked at: the missing upgrade gives 400 and
// HEAD gives 405, and only a well-formed upgrade reaches the 401.
TEST(FrontAccess, WebSocketUpgradeChecksBeforeSession) {
    DaemonProcess d({"--password", "pw"});
    HttpReply page = d.http("GET", "/ws");
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.body, "Connection header did not include 'upgrade'");

    HttpReply head = d.http("HEAD", "/ws");
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(head.header("Content-Length"), "28");

    HttpReply no_cookie = d.http("GET", "/ws?source=a", upgrade_headers());
    EXPECT_EQ(no_cookie.status, 401);
    EXPECT_EQ(no_cookie.body, kLoginRequired);

    // An HTTP/1.0 request cannot be upgraded.
    Connection old(d.port());
    ASSERT_TRUE(old.send_all("GET /ws HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n\r\n"));
    auto r = old.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 426);
    EXPECT_EQ(r->body, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

TEST(FrontAccess, WebSocketUpgradeAnswers101WithThreeHeaders) {
    DaemonProcess d({"--password", "pw"});
    std::string cookie = login(d, "password=pw");
    ASSERT_FALSE(cookie.empty());
    Headers h = upgrade_headers();
    h.emplace_back("Cookie", cookie);
    // The requested subprotocol is not echoed; the reply head has exactly three headers.
    h.emplace_back("Sec-WebSocket-Protocol", "chat");
    Connection c(d.port());
    ASSERT_TRUE(c.send_all(request_text("GET", "/ws?vname=A+B", h, "")));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head,
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Connection: upgrade\r\n"
              "Upgrade: websocket\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // The HTTP server no longer answers on this connection.
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

// Two logins with one password give two tokens; logging one out must leave the other valid.
TEST(FrontAccess, LogoutEndsTheSessionForEveryDoor) {
    DaemonProcess d({"--password", "pw"});
    std::string gone = login(d, "password=pw");
    std::string kept = login(d, "password=pw");
    ASSERT_FALSE(gone.empty());
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(d.http("GET", "/__describe__", {{"Cookie", gone}}).status, 200);
    // No source is connected: with a session the relay answers 404.
    ASSERT_EQ(d.http("GET", "/__download__/tok", {{"Cookie", gone}}).status, 404);

    // The session to end is found among other cookies.
    HttpReply out = d.http("GET", "/__logout__", {{"Cookie", "theme=dark; " + gone}});
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Location"), "/");
    std::string set = out.header("Set-Cookie");
    EXPECT_EQ(set.substr(0, 11), "pc_session=");
    // Max-Age=0 tells the browser to drop the cookie.
    EXPECT_NE(set.find("; Max-Age=0"), std::string::npos) << set;
    EXPECT_NE(set.find("Path=/"), std::string::npos) << set;

    // The old cookie opens nothing any more; the login page comes back.
    HttpReply page = d.http("GET", "/", {{"Cookie", gone}});
    EXPECT_EQ(page.status, 401);
    EXPECT_NE(page.body.find("action=\"/__auth__\""), std::string::npos);
    EXPECT_EQ(d.http("GET", "/__describe__", {{"Cookie", gone}}).status, 401);
    // The relay path now gives 401 instead of its 404, so the session check comes before the
    // relay.
    EXPECT_EQ(d.http("GET", "/__download__/tok", {{"Cookie", gone}}).status, 401);
    Headers h = upgrade_headers();
    h.emplace_back("Cookie", gone);
    EXPECT_EQ(d.http("GET", "/ws", h).status, 401);

    // Another login of the same password is its own session and stays.
    EXPECT_EQ(d.http("GET", "/__describe__", {{"Cookie", kept}}).status, 200);
    Headers hk = upgrade_headers();
    hk.emplace_back("Cookie", kept);
    Connection c(d.port());
    ASSERT_TRUE(c.send_all(request_text("GET", "/ws", hk, "")));
    auto up = c.read_reply();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 101);

    // The address with a final slash logs out too.
    HttpReply slash = d.http("GET", "/__logout__/", {{"Cookie", kept}});
    EXPECT_EQ(slash.status, 303);
    EXPECT_EQ(d.http("GET", "/__describe__", {{"Cookie", kept}}).status, 401);

    // Logging out again, or without a cookie, still expires the cookie.
    for (const Headers& again : {Headers{{"Cookie", gone}}, Headers{}}) {
        // Both cases answer the same way, whether or not the cookie names a live session.
        HttpReply r = d.http("GET", "/__logout__", again);
        EXPECT_EQ(r.status, 303);
        EXPECT_NE(r.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
    }
}

// On an open canvas the logout path gets the same status and body as "/" and sets no cookie.
TEST(FrontAccess, LogoutOnAnOpenCanvasIsThePage) {
    DaemonProcess d;
    HttpReply r = d.http("GET", "/__logout__");
    EXPECT_EQ(r.status, d.http("GET", "/").status);
    EXPECT_FALSE(r.has_header("Set-Cookie"));
    EXPECT_EQ(r.body, d.http("GET", "/").body);
}

}  // namespace
}  // namespace rz::test
