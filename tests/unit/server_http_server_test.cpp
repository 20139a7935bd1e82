#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "server/http_server.hpp"
#include "support/daemon_process.hpp"

namespace rz {
namespace {

namespace asio = boost::asio;

// A server on a loopback port with one slow route, run by one thread.
struct ServerFixture : ::testing::Test {
    asio::io_context ioc;
    std::shared_ptr<HttpServer> server;
    StatePtr state = make_shared_state();
    uint16_t port = 0;
    std::atomic<bool> slow_entered{false};
    std::atomic<bool> wait_entered{false};
    std::atomic<bool> wait_ended{false};
    std::atomic<bool> finished{false};
    std::thread runner;

    void SetUp() override {
        auto router = std::make_shared<Router>();
        router->state = state;
        router->routes.push_back(
            {http::verb::get, "/slow", [this](StatePtr, HttpRequest&) -> asio::awaitable<HttpResponse> {
                 slow_entered = true;
                 asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
                 co_await t.async_wait(asio::use_awaitable);
                 co_return HttpResponse::text(200, "done");
             }});
        // Long-polling like the file relay: cancelled when the client leaves.
        Route waiting{http::verb::get, "/wait/:token",
                      [this](StatePtr, HttpRequest&) -> asio::awaitable<HttpResponse> {
                          struct Ended {
                              std::atomic<bool>& flag;
                              ~Ended() { flag = true; }
                          } ended{wait_ended};
                          wait_entered = true;
                          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(60));
                          co_await t.async_wait(asio::use_awaitable);
                          co_return HttpResponse::text(200, "late");
                      }};
        waiting.watch_client = true;
        router->routes.push_back(std::move(waiting));
        // A body route with a small limit and a gate that wants "X-Let: in".
        Route echo{http::verb::post, "/echo",
                   [](StatePtr, HttpRequest& req) -> asio::awaitable<HttpResponse> {
                       co_return HttpResponse::text(200, req.body);
                   },
                   true};
        echo.body_limit = 16;
        echo.before_body = [](const StatePtr&, const HttpRequest& req) -> std::optional<HttpResponse> {
            if (req.headers["X-Let"] != "in")
                return HttpResponse::text(401, "no");
            return std::nullopt;
        };
        router->routes.push_back(std::move(echo));
        // A gate that puts bytes in front of the body and stops it past 12.
        Route watched{http::verb::post, "/watched",
                      [](StatePtr, HttpRequest& req) -> asio::awaitable<HttpResponse> {
                          co_return HttpResponse::text(200, req.body);
                      },
                      true};
        watched.before_body = [](const StatePtr&, HttpRequest& req) -> std::optional<HttpResponse> {
            req.body = "pre:";
            req.body_watch = [](std::string& body) -> std::optional<HttpResponse> {
                if (body.size() > 12) return HttpResponse::text(503, "full");
                return std::nullopt;
            };
            return std::nullopt;
        };
        router->routes.push_back(std::move(watched));
        router->fallback = [](StatePtr, HttpRequest&) -> asio::awaitable<HttpResponse> {
            co_return HttpResponse::text(200, "page");
        };
        tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = acc.local_endpoint().port();
        server = HttpServer::create(std::move(acc), router, std::chrono::milliseconds(300),
                                    std::chrono::milliseconds(300));
        asio::co_spawn(ioc, server->run(), [this](std::exception_ptr) { finished = true; });
        runner = std::thread([this] { ioc.run(); });
    }
    void TearDown() override {
        server->stop();
        runner.join();
    }
};

TEST_F(ServerFixture, StopEndsIdleConnectionsAndTheListener) {
    test::Connection idle(port);
    ASSERT_TRUE(idle.send_all(test::request_text("GET", "/", {}, "")));
    ASSERT_TRUE(idle.read_reply());
    server->stop();
    EXPECT_TRUE(idle.closed_by_peer());
    runner.join();  // run() returned, so the io_context ran out of work
    EXPECT_TRUE(finished);
    test::Connection late(port);
    EXPECT_FALSE(late.ok());
    runner = std::thread([] {});
}

TEST_F(ServerFixture, StopLetsTheRequestInHandBeAnswered) {
    test::Connection busy(port);
    ASSERT_TRUE(busy.send_all(test::request_text("GET", "/slow", {}, "")));
    while (!slow_entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server->stop();
    auto r = busy.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done");
    EXPECT_TRUE(busy.closed_by_peer());
    runner.join();
    EXPECT_TRUE(finished);
    runner = std::thread([] {});
}

TEST_F(ServerFixture, LongPollEndsWhenTheClientLeaves) {
    {
        test::Connection c(port);
        ASSERT_TRUE(c.send_all(test::request_text("GET", "/wait/abc", {}, "")));
        while (!wait_entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(wait_ended);
    }  // closed here
    for (int i = 0; i < 1000 && !wait_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(wait_ended);
}

TEST_F(ServerFixture, HalfSentHeaderAndIdleConnectionsAreClosed) {
    test::Connection half(port);
    ASSERT_TRUE(half.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    test::Connection idle(port);
    ASSERT_TRUE(idle.send_all(test::request_text("GET", "/", {}, "")));
    ASSERT_TRUE(idle.read_reply());
    EXPECT_TRUE(half.closed_by_peer());
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_FALSE(finished);
}

TEST_F(ServerFixture, BodyGateAndLimitAnswerBeforeTheBodyIsRead) {
    // Refused by the gate on the header alone: no body byte was sent.
    test::Connection gated(port);
    ASSERT_TRUE(gated.send_all("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n"));
    auto r = gated.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "no");
    // Over the route's own limit.
    test::Connection big(port);
    ASSERT_TRUE(big.send_all("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Let: in\r\nContent-Length: 17\r\n\r\n"));
    r = big.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // Within it, the body reaches the handler.
    test::Connection fits(port);
    ASSERT_TRUE(fits.send_all(test::request_text("POST", "/echo", {{"X-Let", "in"}}, std::string(16, 'b'))));
    r = fits.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(16, 'b'));
}

TEST_F(ServerFixture, GateLaysOutTheBodyAndItsWatchCanStopIt) {
    // Up to the watch's bound, the handler gets the gate's bytes, then the body.
    test::Connection fits(port, 5);
    ASSERT_TRUE(fits.send_all("POST /watched HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n"));
    auto r = fits.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "pre:abcdefgh");
    // Past it, the watch's answer comes mid-body and the connection ends.
    test::Connection over(port, 5);
    ASSERT_TRUE(over.send_all("POST /watched HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "9\r\nabcdefghi\r\n"));
    r = over.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "full");
    EXPECT_TRUE(over.closed_by_peer());
}

TEST_F(ServerFixture, StalledBodyEndsTheConnectionButASlowOneIsServed) {
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Let: in\r\nContent-Length: 8\r\n\r\n";
    test::Connection stalled(port, 5);
    ASSERT_TRUE(stalled.send_all(head + "abc"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stalled.closed_by_peer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // A byte every 150 ms: 1.2 s in all, four times the stall time-out.
    test::Connection slow(port, 5);
    ASSERT_TRUE(slow.send_all(head));
    for (char ch : std::string("12345678")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_TRUE(slow.send_all(std::string(1, ch)));
    }
    auto r = slow.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "12345678");
}

TEST_F(ServerFixture, MalformedRequestLinesAndHostsAre400AtOnce) {
    const char* cases[] = {
        "GET / \r\n\r\n",
        "GET /x HTTP/1\r\n\r\n",
        "GET /x HTTP/1.1\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        test::Connection c(port, 5);
        ASSERT_TRUE(c.send_all(text));
        auto start = std::chrono::steady_clock::now();
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        // Well before the header time-out of 300 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    }
    // The first line arriving in pieces is still one request.
    test::Connection pieces(port, 5);
    ASSERT_TRUE(pieces.send_all("GET /x HT"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(pieces.send_all("TP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = pieces.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ServerFixture, LoopbackListenerRefusesOtherHostNames) {
    {
        std::lock_guard lk(state->mu);
        state->st.tunnel_url = "https://Quiet-Lake.example";
    }
    const std::pair<const char*, int> cases[] = {
        {"127.0.0.1", 200}, {"localhost:1", 200}, {"[::1]", 200}, {"quiet-lake.example", 200},
        {"evil.example", 403}, {"[::2]:80", 403}, {"", 403},
    };
    for (auto [host, status] : cases) {
        SCOPED_TRACE(host);
        test::Connection c(port, 5);
        ASSERT_TRUE(c.send_all(std::string("GET /x HTTP/1.1\r\nHost: ") + host + "\r\n\r\n"));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status);
    }
}

TEST_F(ServerFixture, ServesUntilStopped) {
    for (int i = 0; i < 3; ++i) {
        test::Connection c(port);
        ASSERT_TRUE(c.send_all(test::request_text("GET", "/x", {}, "")));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "page");
    }
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace rz
