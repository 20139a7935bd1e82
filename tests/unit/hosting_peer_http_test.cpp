/*
 * Tests the peer HTTP helpers. Pure functions are checked against tables: parsing a ws or wss URL
 * into host and port, building the probe and login requests byte for byte, percent-encoding the
 * password, and reading the session cookie and status code from a reply. The exchange tests run a
 * fake peer on its own thread on a loopback port, drive the http_exchange coroutine to the end
 * with run, and read back what the peer received through a promise. The peers close at once, hold
 * the connection, send without end, send bytes that are not valid UTF-8, or are absent.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "hosting/peer_http.hpp"
#include "core/text_scan.hpp"
#include "support/free_port.hpp"

using namespace rz;
namespace asio = boost::asio;
using asio::ip::tcp;

// The port is the text after the last colon, so "a:1:2" gives host "a:1" and port 2. The host is
// kept verbatim, brackets and empty text included. A leading plus, 0 and 65535 are accepted, while
// 65536, a minus sign, an empty port and a trailing space are not.
TEST(HostingPeerAddress, ParsesAuthorityTable) {
    struct Case {
        const char* url;
        // std::nullopt means the URL is rejected.
        std::optional<std::pair<std::string, uint16_t>> want;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8081/ws", std::pair<std::string, uint16_t>{"127.0.0.1", 8081}},
        {"ws://localhost:9000/ws", std::pair<std::string, uint16_t>{"localhost", 9000}},
        {"wss://h:443", std::pair<std::string, uint16_t>{"h", 443}},
        {"ws://[::1]:8080/ws", std::pair<std::string, uint16_t>{"[::1]", 8080}},
        {"ws://:8080/ws", std::pair<std::string, uint16_t>{"", 8080}},
        {"ws://h:+80/ws", std::pair<std::string, uint16_t>{"h", 80}},
        {"ws://h:0/ws", std::pair<std::string, uint16_t>{"h", 0}},
        {"ws://h:65535/ws", std::pair<std::string, uint16_t>{"h", 65535}},
        {"ws://localhost:10.0.0.5/ws", std::nullopt},  // port text is not a number
        {"wss://10.0.0.5/sub/ws", std::nullopt},        // no port at all
        {"ws://h:65536/ws", std::nullopt},
        {"ws://h:-1/ws", std::nullopt},
        {"ws://h:/ws", std::nullopt},
        {"ws://h:+/ws", std::nullopt},
        {"ws://h:80 /ws", std::nullopt},
        {"localhost:9000", std::nullopt},  // no "://"
        {"ws://a:1:2/ws", std::pair<std::string, uint16_t>{"a:1", 2}},
    };
    for (const auto& c : cases) {
        auto got = parse_peer_address(c.url);
        SCOPED_TRACE(c.url);
        // ASSERT stops this case before c.want is dereferenced when got holds a value but want is
        // empty.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->host, c.want->first);
            EXPECT_EQ(got->port, c.want->second);
        }
    }
}

// Only letters, digits and "-._~" pass through. Every other byte becomes %XX in upper-case hex,
// including NUL, DEL and each byte of a multibyte UTF-8 sequence, and a space becomes %20, not
// "+".
TEST(HostingPeerHttp, PasswordBodyPercentEncodesEveryOtherByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "password="},
        {"AZaz09-._~", "password=AZaz09-._~"},
        {"a b", "password=a%20b"},
        {"x&y=z+w", "password=x%26y%3Dz%2Bw"},
        {"\xC3\xA9t\xC3\xA9", "password=%C3%A9t%C3%A9"},
        {"%/?#", "password=%25%2F%3F%23"},
        {std::string("\x00\x7F", 2), "password=%00%7F"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(password_body(in), want) << in;
}

TEST(HostingPeerHttp, RequestsAreExactBytes) {
    EXPECT_EQ(probe_request("10.0.0.5"),
              "GET / HTTP/1.1\r\nHost: 10.0.0.5\r\nConnection: close\r\n\r\n");
    // Content-Length counts the encoded body: "password=" is 9 bytes and "p%20w%26" is 8, which
    // gives 17.
    EXPECT_EQ(login_request("localhost", "p w&"),
              "POST /__auth__ HTTP/1.1\r\n"
              "Host: localhost\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 17\r\n"
              "Connection: close\r\n"
              "\r\n"
              "password=p%20w%26");
}

// The header name matches in any case and lines may end in LF alone. The cookie may follow others
// on the same line, and its value ends at ";" or whitespace, so "a b" yields "a".
TEST(HostingPeerHttp, SessionCookieExtractionTable) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"HTTP/1.1 303 See Other\r\nlocation: /\r\nset-cookie: pc_session=abc123; Path=/; HttpOnly\r\n\r\n",
         "abc123"},
        {"HTTP/1.1 303 See Other\r\nSet-Cookie: pc_session=tok\r\n\r\n", "tok"},
        {"HTTP/1.1 303 x\r\nSET-COOKIE: other=1; pc_session=deep;x\r\n", "deep"},
        {"HTTP/1.1 303 x\nset-cookie: pc_session=lf-only\n", "lf-only"},
        {"HTTP/1.1 303 x\r\nset-cookie: pc_session=a b\r\n", "a"},
        // The cookie name is only recognised in lower case.
        {"HTTP/1.1 303 x\r\nset-cookie: PC_SESSION=nope\r\n", std::nullopt},
        // An empty token lets the scan go on.
        {"HTTP/1.1 303 x\r\nset-cookie: pc_session=; Max-Age=0\r\nset-cookie: pc_session=second\r\n",
         "second"},
        // Only set-cookie lines count.
        {"HTTP/1.1 401 x\r\nx-note: pc_session=fake\r\n\r\npc_session=body", std::nullopt},
        {"HTTP/1.1 401 Unauthorized\r\ncontent-type: text/html\r\n\r\n<html>login</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [resp, want] : cases) EXPECT_EQ(extract_session_cookie(resp), want) << resp;
}

// The first word is never checked, so "garbage 404" gives 404. Leading spaces, tabs and a plus
// sign are accepted, and numbers above 65535 give nothing.
TEST(HostingPeerHttp, StatusIsTheSecondWord) {
    const std::pair<std::string, std::optional<uint16_t>> cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.1 401 Unauthorized", 401},
        {"  HTTP/1.1\t\t+303 See", 303},
        {"HTTP/1.1", std::nullopt},
        {"HTTP/1.1 abc", std::nullopt},
        {"HTTP/1.1 70000 x", std::nullopt},
        {"", std::nullopt},
        {"garbage 404", 404},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_status(text), want) << text;
}

namespace {

// A one-connection HTTP peer on a free loopback port: records the request
// and answers with `reply`, then closes unless told to hold the connection.
struct FakePeer {
    asio::io_context ctx;
    // Binding port 0 lets the system choose a free port, which port() then reads back.
    tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    // Set by the serve thread once the request bytes are read; the test waits on its future.
    std::promise<std::string> request;

    uint16_t port() const { return acceptor.local_endpoint().port(); }

    // asio::read fills the whole buffer, so request_bytes must equal the size of the request the
    // client sends. A larger count would block until the client closes.
    void serve(std::string reply, bool hold_open, size_t request_bytes) {
        thread = std::thread([this, reply, hold_open, request_bytes] {
            tcp::socket s(ctx);
            acceptor.accept(s);
            std::string got(request_bytes, '\0');
            boost::system::error_code ec;
            asio::read(s, asio::buffer(got), ec);
            request.set_value(got);
            // Errors land in ec rather than throwing, so a client that has already left does not
            // take the thread down.
            asio::write(s, asio::buffer(reply), ec);
            if (hold_open) {
                char c;
                // With hold_open the peer never closes, so only the client's own deadline can end
                // the exchange.
                s.read_some(asio::buffer(&c, 1), ec);  // until the client gives up
            }
        });
    }
    // The thread captures this, so the object must outlive it; join waits for the one connection
    // to finish.
    ~FakePeer() {
        if (thread.joinable()) thread.join();
    }
};

// A peer that answers with `head`, then with `filler` again and again until
// the client goes away.
struct EndlessPeer {
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;

    uint16_t port() const { return acceptor.local_endpoint().port(); }

    // One read_some takes the request, whatever its size up to 4096 bytes, and ignores it. Filler
    // is then written until a write fails, which happens once the client has closed.
    void serve(std::string head, std::string filler) {
        thread = std::thread([this, head, filler] {
            tcp::socket s(ctx);
            acceptor.accept(s);
            boost::system::error_code ec;
            char request[4096];
            s.read_some(asio::buffer(request), ec);
            asio::write(s, asio::buffer(head), ec);
            while (!ec) asio::write(s, asio::buffer(filler), ec);
        });
    }
    ~EndlessPeer() {
        if (thread.joinable()) thread.join();
    }
};

template <class T>
T run(asio::awaitable<T> aw) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
    ctx.run();
    return fut.get();
}

}  // namespace

// The peer closes after replying, so the whole reply arrives, and the test expects it kept
// verbatim.
TEST(HostingHttpExchange, SendsRequestAndReadsUntilClose) {
    FakePeer peer;
    std::string req = probe_request("127.0.0.1");
    peer.serve("HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n", false, req.size());
    auto reply = run(http_exchange(req, "127.0.0.1", peer.port()));
    EXPECT_EQ(peer.request.get_future().get(), req);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->text, "HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n");
}

// The peer keeps the socket open, so the 300 ms deadline ends the read, and the bytes already
// received are still parsed.
TEST(HostingHttpExchange, PeerHoldingTheConnectionIsCutAtTheDeadline) {
    FakePeer peer;
    std::string req = login_request("127.0.0.1", "pw");
    peer.serve("HTTP/1.1 303 See Other\r\nset-cookie: pc_session=t0k; Path=/\r\n\r\n", true, req.size());
    auto reply = run(http_exchange(req, "127.0.0.1", peer.port(), std::chrono::milliseconds(300)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 303);
    EXPECT_EQ(extract_session_cookie(reply->text), "t0k");
}

// A reply that never ends is read no further than its headers, or 64 KiB
// of them; the status and the cookie are still found.
TEST(HostingHttpExchange, EndlessRepliesAreReadToTheHeadersOr64KiB) {
    // at_most bounds the text kept. An endless body stops near the blank line, within 8192 bytes.
    // Endless headers stop at kPeerReplyMaxBytes, and a blank line of bare line feeds also counts
    // as the end of the headers.
    struct Case {
        const char* name;
        std::string head, filler;
        size_t at_most;
    } cases[] = {
        {"endless body", "HTTP/1.1 303 See Other\r\nset-cookie: pc_session=t0k\r\n\r\n",
         std::string(64 * 1024, 'b'), 8192},  // one read: the headers and what came with them
        {"endless headers", "HTTP/1.1 303 See Other\r\nset-cookie: pc_session=t0k\r\n",
         "x-pad: " + std::string(1000, 'h') + "\r\n", kPeerReplyMaxBytes},
        {"bare line feeds", "HTTP/1.1 303 See Other\nset-cookie: pc_session=t0k\n\n", std::string(4096, 'b'), 8192},
    };
    for (const auto& c : cases) {
        EndlessPeer peer;
        peer.serve(c.head, c.filler);
        auto reply = run(http_exchange(login_request("127.0.0.1", "pw"), "127.0.0.1", peer.port(),
                                       std::chrono::milliseconds(500)));
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, 303) << c.name;
        EXPECT_LE(reply->text.size(), c.at_most) << c.name;
        // At least the whole head must be kept, or the cookie line could be lost.
        EXPECT_GE(reply->text.size(), c.head.size()) << c.name;
        EXPECT_EQ(extract_session_cookie(reply->text), "t0k") << c.name;
    }
}

// The 0xFF byte is replaced by EF BF BD, the UTF-8 form of U+FFFD. A reply with no readable status
// gives nothing even though bytes arrived.
TEST(HostingHttpExchange, InvalidUtf8IsReplacedAndNoStatusGivesNothing) {
    {
        FakePeer peer;
        std::string req = probe_request("127.0.0.1");
        peer.serve("HTTP/1.1 200 \xFFOK\r\n\r\n", false, req.size());
        auto reply = run(http_exchange(req, "127.0.0.1", peer.port()));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->text, "HTTP/1.1 200 \xEF\xBF\xBDOK\r\n\r\n");
    }
    {
        FakePeer peer;
        std::string req = probe_request("127.0.0.1");
        peer.serve("nonsense", false, req.size());
        EXPECT_FALSE(run(http_exchange(req, "127.0.0.1", peer.port())));
    }
}

TEST(HostingHttpExchange, RefusedConnectionGivesNothing) {
    // probe_peer and login_to_peer, like http_exchange, give an empty result rather than throwing
    // when the connection is refused.
    const uint16_t port = test::free_port();  // nothing listens there
    EXPECT_FALSE(run(http_exchange(probe_request("127.0.0.1"), "127.0.0.1", port)));
    EXPECT_FALSE(run(probe_peer("127.0.0.1", port)));
    EXPECT_FALSE(run(login_to_peer("127.0.0.1", port, "x")));
}

// The Host header carries the name as given, so the request equals probe_request("localhost") even
// though an address was dialled.
TEST(HostingHttpExchange, NameIsResolved) {
    FakePeer peer;
    std::string req = probe_request("localhost");
    peer.serve("HTTP/1.1 200 OK\r\n\r\n", false, req.size());
    auto status = run(probe_peer("localhost", peer.port()));
    // "localhost" may resolve to ::1 first; the IPv4 address is tried next.
    EXPECT_EQ(status, std::optional<uint16_t>(200));
    EXPECT_EQ(peer.request.get_future().get(), req);
}
