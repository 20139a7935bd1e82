/*
 * Starts one daemon process for the whole suite and sends it raw HTTP to check how the front
 * router answers each method and path. Unmatched paths fall back to the root client page, HEAD
 * mirrors GET, body limits give 413, chunked bodies are decoded, and keep-alive and connection
 * close are handled. SetUpTestSuite creates the DaemonProcess before the first test and
 * TearDownTestSuite deletes it after the last, so every test talks to the same running daemon and
 * sees whatever state earlier tests left in it.
 */
#include <gtest/gtest.h>

#include "server/embedded.hpp"
#include "support/daemon_process.hpp"

namespace rz::test {
namespace {

// One open daemon shared by the tests of this file.
class FrontRouter : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the static pointer is shared by every
    // TEST_F body below.
    static void SetUpTestSuite() { daemon_ = new DaemonProcess(); }
    static void TearDownTestSuite() {
        delete daemon_;
        // Resetting after delete keeps the static from pointing at a freed daemon.
        daemon_ = nullptr;
    }
    static DaemonProcess* daemon_;
};
DaemonProcess* FrontRouter::daemon_ = nullptr;

TEST_F(FrontRouter, MethodRules) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* allow;  // "" when no Allow header is expected
    };
    // A refused method gets 405 with Allow naming what the path takes: POST only for the auth and
    // upload routes, GET,HEAD everywhere else, including unknown paths that fall back to the
    // client; a query string does not change the match.
    const Case cases[] = {
        {"POST", "/", 405, "GET,HEAD"},
        {"PUT", "/no/such", 405, "GET,HEAD"},
        {"DELETE", "/assets/x.js", 405, "GET,HEAD"},
        {"POST", "/ws", 405, "GET,HEAD"},
        {"GET", "/__auth__", 405, "POST"},
        {"HEAD", "/__auth__", 405, "POST"},
        {"DELETE", "/__health__", 405, "GET,HEAD"},
        {"POST", "/__describe__", 405, "GET,HEAD"},
        {"POST", "/__templates__", 405, "GET,HEAD"},
        {"POST", "/__download__/abc", 405, "GET,HEAD"},
        {"GET", "/__upload__/abc", 405, "POST"},
        {"GET", "/__health__", 200, ""},
        {"GET", "/__health__?x=1", 200, ""},
    };
    for (const auto& c : cases) {
        HttpReply r = daemon_->http(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.header("Allow"), c.allow) << c.method << " " << c.path;
        // Comparing header() to "" alone cannot tell an absent Allow from an empty one, so
        // presence is checked against whether the expected text is non-empty.
        EXPECT_EQ(r.has_header("Allow"), *c.allow != '\0') << c.method << " " << c.path;
    }
}

// Near-misses of real routes (trailing slash, empty or two-segment download token, unknown path
// with a query) must get a reply identical to GET / in status, body and Content-Type.
TEST_F(FrontRouter, UnmatchedRowsFallBackToTheClient) {
    HttpReply root = daemon_->http("GET", "/");
    for (const char* path : {"/ws/", "/__download__/", "/__download__/a/b", "/__health__/", "/x?y=1"}) {
        HttpReply r = daemon_->http("GET", path);
        EXPECT_EQ(r.status, root.status) << path;
        EXPECT_EQ(r.body, root.body) << path;
        EXPECT_EQ(r.header("Content-Type"), root.header("Content-Type")) << path;
    }
}

// Which branch runs depends on whether the embedded web tree holds a non-directory entry named
// index.html.
TEST_F(FrontRouter, RootServesTheEmbeddedPageOrSaysItIsMissing) {
    HttpReply r = daemon_->http("GET", "/");
    const EmbeddedEntry* index = nullptr;
    for (const auto& e : web_tree())
        if (std::string_view(e.path) == "index.html" && !e.is_dir) index = &e;
    if (index) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, index->bytes());
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        // Content-Type, the two framing headers and Content-Length only.
        EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'self'");
        EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
        // Exactly four headers means nothing beyond the four listed is sent; the raw head is
        // printed on failure.
        EXPECT_EQ(r.headers.size(), 4u) << r.head;
    } else {
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "frontend not built");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers.size(), 2u) << r.head;  // Content-Type and Content-Length only
    }
}

// Both requests share one connection so that a stray body after the HEAD reply would corrupt the
// parse of the GET reply.
TEST_F(FrontRouter, HeadAnswersLikeGetWithoutBodyOnOneConnection) {
    Connection c(daemon_->port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send_all(request_text("HEAD", "/__health__", {}, "")));
    auto head = c.read_reply(true);
    ASSERT_TRUE(head);
    ASSERT_TRUE(c.send_all(request_text("GET", "/__health__", {}, "")));
    auto get = c.read_reply();
    ASSERT_TRUE(get);
    // Had HEAD carried a body, the GET reply would not parse as one.
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(head->headers, get->headers);
    // HEAD advertises the GET body's byte count in Content-Length even though it sends no body.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
    EXPECT_EQ(get->body.substr(0, 20), "{\"rezozud\":\"0.1.0\",\"");
}

// The upload limit is 512 MiB, 512 * 1024 * 1024 = 536870912 bytes.
TEST_F(FrontRouter, BodyOverTheLimitIs413) {
    const std::string text = "Failed to buffer the request body: length limit exceeded";
    // Declared length one over 512 MiB (an upload, the route with the
    // largest limit).
    {
        Connection c(daemon_->port());
        // 536870913 is that limit plus one, refused from the header alone before any body byte is
        // sent.
        ASSERT_TRUE(c.send_all("POST /__upload__/t HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 536870913\r\n\r\n"));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, text);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
    // The client already sends body bytes: the reply still reaches it.
    {
        Connection c(daemon_->port());
        // 600000000 bytes declared, then 1 << 20 = 1048576 body bytes sent at once; the 413 must
        // still be readable despite the unread input.
        ASSERT_TRUE(c.send_all("POST /__upload__/t HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 600000000\r\n\r\n" +
                               std::string(1 << 20, 'x')));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, text);
    }
    // A chunked body whose chunk goes over the limit.
    {
        Connection c(daemon_->port());
        ASSERT_TRUE(c.send_all("POST /__upload__/t HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "20000001\r\nabc"));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, text);
    }
    // Exactly at the limit is accepted as far as the header goes: the daemon
    // waits for the body instead of refusing it.
    {
        Connection c(daemon_->port(), 1);
        // 536870912 is exactly the limit, so the header is accepted and read_reply gets nothing
        // while the daemon waits for the body.
        ASSERT_TRUE(c.send_all("POST /__upload__/t HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 536870912\r\n\r\n"));
        EXPECT_FALSE(c.read_reply());
    }
}

TEST_F(FrontRouter, ChunkedLoginBodyIsRead) {
    Connection c(daemon_->port());
    ASSERT_TRUE(c.send_all("POST /__auth__ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "4\r\npass\r\n5\r\nword=\r\n0\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
}

TEST_F(FrontRouter, TokenThatIsNotUtf8IsRefused) {
    // %ff%fe decodes to the bytes 0xFF 0xFE, which are not valid UTF-8; the 13-character prefix
    // "Invalid URL: " is all that is checked.
    HttpReply r = daemon_->http("GET", "/__download__/%ff%fe");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.substr(0, 13), "Invalid URL: ");
}

TEST_F(FrontRouter, KeepAliveServesSeveralRequests) {
    Connection c(daemon_->port());
    // Two requests in one write; the second gets 405 as in MethodRules, so the replies must come
    // back in order on one connection.
    std::string both = request_text("GET", "/__health__", {}, "") + request_text("POST", "/", {}, "");
    ASSERT_TRUE(c.send_all(both));  // pipelined
    auto a = c.read_reply();
    auto b = c.read_reply();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(b->status, 405);
}

TEST_F(FrontRouter, ConnectionCloseIsHonoured) {
    Connection c(daemon_->port());
    ASSERT_TRUE(c.send_all(request_text("GET", "/__health__", {{"Connection", "close"}}, "")));
    ASSERT_TRUE(c.read_reply());
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(FrontRouter, MalformedRequestGets400AndClose) {
    Connection c(daemon_->port());
    // A header line with no colon makes the request malformed; the daemon answers 400 and then
    // closes.
    ASSERT_TRUE(c.send_all("GET / HTTP/1.1\r\nBad Header Line\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
}  // namespace rz::test
