/*
 * Checks the client side of the WebSocket opening handshake at three levels: the request text that
 * ws_handshake_request builds, the verdict of ws_handshake_accepted on single response fields, and
 * a live run of ws_client_handshake over loopback TCP. For the live run, handshake_against puts a
 * blocking scripted server on a std::async thread and runs the client coroutine on a strand of the
 * test's IoRunner. A promise carries the coroutine's result back to the test thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "../support/ws_test_client.hpp"
#include "ws/ws_client.hpp"
#include "core/ws_codec.hpp"

namespace rz {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(WsClient, RequestHasTheHeadersInOrderAndTheCookieLast) {
    // The token becomes the value of a pc_session cookie, and that header comes after the key,
    // just before the blank line that ends the request.
    EXPECT_EQ(ws_handshake_request("peer:8081", "/ws?proxy=1", "a2V5a2V5a2V5a2V5a2V5aw==",
                                   std::string("abc123")),
              "GET /ws?proxy=1 HTTP/1.1\r\n"
              "Host: peer:8081\r\n"
              "Connection: Upgrade\r\n"
              "Upgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
              "cookie: pc_session=abc123\r\n"
              "\r\n");
}

TEST(WsClient, CookieOnlyWhenTheTokenMakesAValidHeaderValue) {
    struct Case {
        std::optional<std::string> token;
        bool cookie;
    };
    // Tab and bytes above 127 are allowed in the value; CR, LF, DEL and NUL drop the cookie line.
    // The NUL case passes its length, 5, because a literal would otherwise stop at the NUL.
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {std::string("plain"), true},
        {std::string("tab\there"), true},
        {std::string("high\xC3\xA9"), true},
        {std::string("cr\rlf"), false},
        {std::string("nl\n"), false},
        {std::string("del\x7f"), false},
        {std::string("nul\0x", 5), false},
    };
    for (const auto& c : cases) {
        std::string req = ws_handshake_request("h", "/ws", "k", c.token);
        EXPECT_EQ(req.find("cookie:") != std::string::npos, c.cookie)
            << (c.token ? *c.token : "(none)");
        // Never a broken request: it still ends after the key's line.
        EXPECT_NE(req.find("Sec-WebSocket-Key: k\r\n"), std::string::npos);
        // Whatever happens to the cookie, the request still ends with an empty line.
        EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
    }
}

TEST(WsClient, ResponseChecks) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    struct Case {
        unsigned status;
        std::string upgrade, connection, accept;
        bool ok;
    };
    // The status must be 101. Upgrade and Connection are matched without regard to case, but
    // Connection must be the single token, so "keep-alive, Upgrade" fails. The accept value is
    // compared exactly: the last case differs only in the case of one letter.
    const std::vector<Case> cases = {
        {101, "websocket", "Upgrade", accept, true},
        {101, "WebSocket", "upgrade", accept, true},
        {200, "websocket", "Upgrade", accept, false},
        {401, "websocket", "Upgrade", accept, false},
        {101, "", "Upgrade", accept, false},
        {101, "websockets", "Upgrade", accept, false},
        {101, "websocket", "keep-alive, Upgrade", accept, false},
        {101, "websocket", "Upgrade", "", false},
        {101, "websocket", "Upgrade", "s3pPLMBiTxaQ9kYGzzhZRbK+xOO=", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws_handshake_accepted(c.status, c.upgrade, c.connection, c.accept, key), c.ok)
            << c.status << " " << c.upgrade << " " << c.connection << " " << c.accept;
    }
}

// Runs the handshake against a scripted server; `answer` builds the
// response from the request's key. Returns the handshake's result.
std::optional<std::string> handshake_against(
    const std::function<std::string(const std::string& key)>& answer) {
    asio::io_context server_ctx;
    tcp::acceptor acceptor(server_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto server = std::async(std::launch::async, [&] {
        tcp::socket s = acceptor.accept();
        std::string req;
        asio::read_until(s, asio::dynamic_buffer(req), "\r\n\r\n");
        auto k = req.find("Sec-WebSocket-Key: ");
        // The key is cut at a fixed 24 characters after the 19-character "Sec-WebSocket-Key: "
        // prefix. With no key line, the answer is built from an empty key.
        std::string key = k == std::string::npos ? "" : req.substr(k + 19, 24);
        asio::write(s, asio::buffer(answer(key)));
        // Hold the connection until the client is done with it.
        char c;
        boost::system::error_code ec;
        // Blocks until the client closes its socket after the handshake. The error code absorbs
        // the end-of-stream error, so the server thread finishes quietly.
        s.read_some(asio::buffer(&c, 1), ec);
    });
    test::IoRunner io;
    std::promise<std::optional<std::string>> result;
    auto strand = asio::make_strand(io.ioc());
    tcp::socket sock(strand);
    // A blocking connect is enough here, since the server thread is already waiting in accept.
    sock.connect({asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
    asio::co_spawn(
        strand,
        [&, s = std::move(sock)]() mutable -> asio::awaitable<void> {
            auto r = co_await ws_client_handshake(s, "127.0.0.1", "/ws?proxy=1", std::nullopt);
            boost::system::error_code ec;
            s.close(ec);
            result.set_value(std::move(r));
        },
        asio::detached);
    auto fut = result.get_future();
    // A handshake that never completes shows up as a test failure after 10 seconds rather than a
    // silent hang.
    EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto r = fut.get();
    // Joins the server thread, which returns once the client's close ends its read.
    server.wait();
    return r;
}

TEST(WsClient, HandshakeReturnsTheBytesPastTheResponse) {
    std::string first_frame = encode_ws_frame(WsOpcode::Text, "{\"type\":\"welcome\"}", WsRole::Server);
    auto r = handshake_against([&](const std::string& key) {
        // Header names are lowercase and values uppercase, so the client must match both without
        // regard to case. A whole server frame follows the blank line.
        return "HTTP/1.1 101 Switching Protocols\r\nupgrade: WEBSOCKET\r\nconnection: upgrade\r\n"
               "sec-websocket-accept: " +
               ws_accept_key(key) + "\r\n\r\n" + first_frame;
    });
    // The result is whatever the client read beyond the response. It is a prefix of the frame,
    // possibly empty, depending on how the bytes were segmented.
    ASSERT_TRUE(r);
    // The frame may arrive in the same segment as the response or after it.
    EXPECT_TRUE(first_frame.rfind(*r, 0) == 0) << *r;
}

TEST(WsClient, HandshakeFailsOnRefusalOrWrongAccept) {
    // First a refusal with a body, then a well-formed 101 whose fixed accept value cannot match
    // the client's own fresh key, then a line that is not an HTTP status line at all.
    EXPECT_FALSE(handshake_against([](const std::string&) {
        return std::string(
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 14\r\n\r\nlogin required");
    }));
    EXPECT_FALSE(handshake_against([](const std::string&) {
        return std::string(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    }));
    EXPECT_FALSE(handshake_against([](const std::string&) { return std::string("garbage\r\n\r\n"); }));
}

}  // namespace
}  // namespace rz
