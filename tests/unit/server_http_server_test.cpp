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
    uint16_t port = 0;
    std::atomic<bool> slow_entered{false};
    std::atomic<bool> wait_entered{false};
    std::atomic<bool> wait_ended{false};
    std::atomic<bool> finished{false};
    std::thread runner;

    void SetUp() override {
        auto router = std::make_shared<Router>();
        router->state = make_shared_state();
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
        router->fallback = [](StatePtr, HttpRequest&) -> asio::awaitable<HttpResponse> {
            co_return HttpResponse::text(200, "page");
        };
        tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = acc.local_endpoint().port();
        server = HttpServer::create(std::move(acc), router, std::chrono::milliseconds(300));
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
    ASSERT_TRUE(half.send_all("GET / HTTP/1.1\r\nHost: x\r\n"));
    test::Connection idle(port);
    ASSERT_TRUE(idle.send_all(test::request_text("GET", "/", {}, "")));
    ASSERT_TRUE(idle.read_reply());
    EXPECT_TRUE(half.closed_by_peer());
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_FALSE(finished);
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
