// Both ends of the framing checked against an independent implementation:
// Beast's WebSocket stream, driven synchronously on its own thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <thread>

#include "../support/ws_test_client.hpp"
#include "ws/ws_client.hpp"
#include "ws/ws_connection.hpp"
#include "ws/ws_writer.hpp"

namespace rz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Echoes texts and binaries back through the Outbox until the input ends,
// then closes the way a session does.
asio::awaitable<void> echo(std::shared_ptr<WsConnection> c, std::shared_ptr<Outbox> ob) {
    std::string payload;
    for (;;) {
        // Each call waits for one whole message into the reused payload. Text and Binary are
        // echoed with the same kind, and any other result ends the loop.
        WsRead r = co_await read_ws_message(*c, payload, std::nullopt);
        if (r == WsRead::Text) {
            push_outbox(ob, OutMsg::text(payload));
        } else if (r == WsRead::Binary) {
            push_outbox(ob, OutMsg::binary(payload));
        } else {
            break;
        }
    }
    // Close is queued after every echo, so the writer sends all the echoes before it.
    push_outbox(ob, OutMsg::close());
    // The socket is closed only after the writer finishes, or after it is aborted once 3s pass;
    // closing first could cut off the queued echoes and the Close frame.
    if (!co_await wait_ws_writer(*c, 3s)) abort_ws_writer(*c);
    c->close();
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // Byte i is (i * 131) & 0xFF; for example, i = 2 gives 262 & 255 = 6. Since 131 is odd, each
    // 256-byte block holds every byte value once, so a copy shifted by anything other than a
    // multiple of 256 fails the comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) & 0xFF);
    return s;
}

TEST(WsInterop, BeastClientAgainstOurServerEnd) {
    test::IoRunner io;
    const std::string big = pattern(1 << 20);
    // The Beast client runs on its own io_context in another thread, with blocking calls. The port
    // is copied in, and big is shared by reference.
    auto client = std::async(std::launch::async, [&, port = io.port()] {
        std::vector<std::string> got;
        asio::io_context ctx;
        websocket::stream<tcp::socket> ws(ctx);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", "/ws");
        std::string pong;
        // Beast calls this during a read, so the pong is recorded while read_one waits for the
        // echo of "after ping".
        ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) pong.assign(payload.data(), payload.size());
        });
        beast::flat_buffer buf;
        auto read_one = [&] {
            buf.clear();
            ws.read(buf);
            // The T:/B: prefix makes each comparison check the message kind as well as its bytes.
            got.push_back((ws.got_text() ? "T:" : "B:") + beast::buffers_to_string(buf.data()));
        };
        ws.text(true);
        // The payload is valid UTF-8 (a two-byte ö), so the server end must accept it as text.
        ws.write(asio::buffer(std::string("{\"hello\":\"w\xC3\xB6rld\"}")));
        read_one();
        ws.binary(true);
        ws.write(asio::buffer(big));
        read_one();
        // One text message in three frames.
        ws.text(true);
        // The first two writes are non-final frames. The server end must reassemble them with the
        // final "ed" into one message.
        ws.write_some(false, asio::buffer(std::string("frag")));
        ws.write_some(false, asio::buffer(std::string("ment")));
        ws.write_some(true, asio::buffer(std::string("ed")));
        read_one();
        ws.ping("are you there");
        ws.write(asio::buffer(std::string("after ping")));
        read_one();
        got.push_back("pong:" + pong);
        // The server's reader then gets a Close, so echo() leaves its loop and queues a Close
        // reply for Beast's close to wait on.
        ws.close(websocket::close_code::normal);
        return got;
    });

    // The server end does the HTTP upgrade by hand and then wraps the raw socket.
    tcp::socket sock = io.accept();
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    // http::read can pull in bytes past the request. These are passed to make_ws_connection below
    // as the start of its input, so none are lost.
    http::read(sock, buf, req);
    auto key = req[http::field::sec_websocket_key];
    // Beast's handshake checks this accept key, which is computed from the client's key.
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Accept: " +
        ws_accept_key(std::string_view(key.data(), key.size())) + "\r\n\r\n";
    asio::write(sock, asio::buffer(response));
    auto rest = buf.cdata();
    auto conn = make_ws_connection(std::move(sock), WsRole::Server, kServerWsLimits,
                                   std::string_view(static_cast<const char*>(rest.data()), rest.size()));
    auto ob = new_outbox();
    start_ws_writer(conn, ob);
    asio::co_spawn(conn->executor(), echo(conn, ob), asio::detached);

    // If the client does not finish within 20s, the test fails instead of hanging.
    ASSERT_EQ(client.wait_for(20s), std::future_status::ready);
    auto got = client.get();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "T:{\"hello\":\"w\xC3\xB6rld\"}");
    EXPECT_EQ(got[1], "B:" + big);
    EXPECT_EQ(got[2], "T:fragmented");
    EXPECT_EQ(got[3], "T:after ping");
    EXPECT_EQ(got[4], "pong:are you there");
}

TEST(WsInterop, OurClientEndAgainstBeastServer) {
    asio::io_context server_ctx;
    // Port 0 lets the OS choose a free port, which is read back for the client.
    tcp::acceptor acceptor(server_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    const std::string big = pattern(300000);

    struct Seen {
        std::string target;
        std::vector<std::string> header_names;
        std::string cookie;
        std::string pong;
    };
    auto server = std::async(std::launch::async, [&] {
        Seen seen;
        tcp::socket sock = acceptor.accept();
        beast::flat_buffer buf;
        http::request<http::empty_body> req;
        http::read(sock, buf, req);
        seen.target = std::string(req.target());
        for (const auto& f : req) seen.header_names.emplace_back(f.name_string());
        seen.cookie = std::string(req["cookie"]);
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) seen.pong.assign(payload.data(), payload.size());
        });
        ws.accept(req);
        // The ping goes out right after accept, ahead of any data. The client end must answer it
        // without returning it from read_ws_message.
        ws.ping("srv");
        // Echo until the client goes away.
        for (;;) {
            beast::flat_buffer msg;
            beast::error_code ec;
            // Any read error ends the echo, including the client dropping the socket.
            ws.read(msg, ec);
            if (ec) break;
            // The reply keeps the kind of the message just read.
            ws.text(ws.got_text());
            ws.write(msg.data(), ec);
            if (ec) break;
        }
        return seen;
    });

    test::IoRunner io;
    // The coroutine is detached, so its result comes back through this promise.
    std::promise<std::vector<std::string>> result;
    tcp::socket sock(io.ioc());
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    auto strand = asio::make_strand(io.ioc());
    asio::co_spawn(
        strand,
        [&, s = std::move(sock)]() mutable -> asio::awaitable<void> {
            std::vector<std::string> got;
            // A missing result means the handshake failed. Otherwise it holds the bytes read past
            // the response, and the token is expected to arrive as the cookie checked below.
            auto rest = co_await ws_client_handshake(s, "127.0.0.1:" + std::to_string(port),
                                                     "/ws?proxy=1", std::string("tok123"));
            if (!rest) {
                result.set_value({"handshake failed"});
                co_return;
            }
            // Reader and writer share the strand this task already runs on.
            auto c = make_ws_connection(std::move(s), WsRole::Client, kClientWsLimits, *rest,
                                        co_await asio::this_coro::executor);
            auto ob = new_outbox();
            asio::co_spawn(c->executor(), run_ws_writer(c, ob), asio::detached);
            push_outbox(ob, OutMsg::text("{\"a\":1}"));
            push_outbox(ob, OutMsg::binary(big));
            std::string payload;
            // The three reads return the echoes of the text, the binary and "bye", in that order.
            for (int i = 0; i < 3; ++i) {
                WsRead r = co_await read_ws_message(*c, payload, std::nullopt);
                got.push_back((r == WsRead::Text ? "T:" : r == WsRead::Binary ? "B:" : "?:") + payload);
                // The server's ping came first, so its pong is queued ahead of this.
                if (i == 1) push_outbox(ob, OutMsg::text("bye"));
            }
            // The connection is closed and the writer aborted without sending a Close. The
            // server's next read then fails and ends its loop.
            c->close();
            abort_ws_writer(*c);
            result.set_value(got);
        },
        asio::detached);

    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    auto got = fut.get();
    // If the handshake failed, got holds one entry, and streaming it explains the failure.
    ASSERT_EQ(got.size(), 3u) << got[0];
    EXPECT_EQ(got[0], "T:{\"a\":1}");
    EXPECT_EQ(got[1], "B:" + big);
    EXPECT_EQ(got[2], "T:bye");

    // The server thread finishes only after the client end has gone, so it is awaited after the
    // client result.
    ASSERT_EQ(server.wait_for(20s), std::future_status::ready);
    Seen seen = server.get();
    EXPECT_EQ(seen.target, "/ws?proxy=1");
    EXPECT_EQ(seen.header_names,
              (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                        "Sec-WebSocket-Key", "cookie"}));
    EXPECT_EQ(seen.cookie, "pc_session=tok123");
    EXPECT_EQ(seen.pong, "srv");
}

}  // namespace
}  // namespace rz
