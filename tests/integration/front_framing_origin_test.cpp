// What another site can do with the canvas through a viewer's browser: frame
// its pages, or post a login form or a file with the viewer's cookie.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/daemon_process.hpp"

namespace rz::test {
namespace {

using namespace std::chrono_literals;

// A request whose Host names the daemon's port, as a browser's does.
std::string request(uint16_t port, const std::string& method, const std::string& target,
                    const Headers& headers, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return req + "\r\n" + body;
}

HttpReply send(uint16_t port, const std::string& text) {
    Connection c(port);
    if (!c.ok() || !c.send_all(text)) throw std::runtime_error("cannot send to the daemon");
    auto r = c.read_reply();
    if (!r) throw std::runtime_error("no reply from the daemon");
    return std::move(*r);
}

TEST(FrontFraming, EveryHtmlPageMayBeFramedOnlyByItsOwnOrigin) {
    DaemonProcess open;
    DaemonProcess guarded({"--password", "pw"});
    ASSERT_FALSE(open.banner().empty());
    ASSERT_FALSE(guarded.banner().empty());
    HttpReply login_page = guarded.http("GET", "/");
    struct Case {
        const char* what;
        HttpReply reply;
        unsigned status;
    };
    const Case cases[] = {
        {"the canvas page", open.http("GET", "/"), 200},
        {"the fallback for another path", open.http("GET", "/some/where"), 200},
        {"the canvas page's head", open.http("HEAD", "/"), 200},
        {"the login page", login_page, 401},
        {"the login page after a wrong password", guarded.http("POST", "/__auth__", {}, "password=no"), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.status, c.status);
        EXPECT_EQ(c.reply.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(c.reply.header("Content-Security-Policy"), "frame-ancestors 'self'");
        EXPECT_EQ(c.reply.header("X-Frame-Options"), "SAMEORIGIN");
    }
    // The login page itself is unchanged (its size is what it always was).
    EXPECT_EQ(login_page.body.size(), 636u);
    EXPECT_EQ(cases[4].reply.body, login_page.body);
}

TEST(FrontOrigin, PostsFromAnotherOriginAreRefusedBeforeTheirBody) {
    DaemonProcess d({"--password", "pw"});
    ASSERT_FALSE(d.banner().empty());
    const uint16_t port = d.port();
    const std::string cookie = "pc_session=" + d.login("pw");
    ASSERT_NE(cookie, "pc_session=");
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    const std::string other_port = "http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);

    struct Case {
        const char* what;
        std::optional<std::string> origin;
        unsigned auth_status;    // the login form with the right password
        unsigned upload_status;  // a file, with a session; no source is connected
    };
    const Case cases[] = {
        {"no origin (a program)", std::nullopt, 303, 404},
        {"the same origin", self, 303, 404},
        {"the same origin, scheme and host in capitals", "HTTP://127.0.0.1:" + std::to_string(port), 303, 404},
        {"another port of this machine", other_port, 403, 403},
        {"another host", "http://evil.example:" + std::to_string(port), 403, 403},
        {"localhost for 127.0.0.1", "http://localhost:" + std::to_string(port), 403, 403},
        {"a sandboxed frame", std::string("null"), 403, 403},
        {"not an origin", std::string("127.0.0.1"), 403, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Headers h = {{"Content-Type", "application/x-www-form-urlencoded"}};
        if (c.origin) h.emplace_back("Origin", *c.origin);
        HttpReply auth = send(port, request(port, "POST", "/__auth__", h, "password=pw"));
        EXPECT_EQ(auth.status, c.auth_status);
        EXPECT_EQ(auth.has_header("Set-Cookie"), c.auth_status == 303);

        Headers u = {{"Cookie", cookie}, {"Content-Type", "text/plain"}};
        if (c.origin) u.emplace_back("Origin", *c.origin);
        HttpReply up = send(port, request(port, "POST", "/__upload__/tok?name=a.txt", u, "hello"));
        EXPECT_EQ(up.status, c.upload_status);

        for (const HttpReply* r : {&auth, &up}) {
            if (r->status != 403) continue;
            EXPECT_EQ(r->body, "origin not allowed");
            EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        }
    }

    // Refused on the header: a body announced and never sent does not hold
    // the answer back, and an empty one is refused too.
    for (const char* target : {"/__auth__", "/__upload__/tok"}) {
        SCOPED_TRACE(target);
        Connection c(port, 5);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_all(std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(port) + "\r\nOrigin: http://evil.example\r\nCookie: " + cookie +
                               "\r\nContent-Length: 1000000\r\n\r\n"));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, "origin not allowed");

        HttpReply empty = send(port, request(port, "POST", target,
                                             {{"Origin", "http://evil.example"}, {"Cookie", cookie}}, ""));
        EXPECT_EQ(empty.status, 403);
    }

    // An Origin on a second header line is looked at too.
    HttpReply twice = send(port, request(port, "POST", "/__auth__", {{"Origin", self}, {"Origin", "null"}},
                                         "password=pw"));
    EXPECT_EQ(twice.status, 403);
}

}  // namespace
}  // namespace rz::test
