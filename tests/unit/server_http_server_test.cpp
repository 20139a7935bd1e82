#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <thread>

#include "server/auth.hpp"
#include "server/growing_string_body.hpp"
#include "server/http_server.hpp"
#include "support/daemon_process.hpp"

namespace rz {
namespace {

namespace asio = boost::asio;

constexpr size_t kBigBody = 16 << 20;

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
    // Fixtures derived from this one change these in their constructors.
    HttpLimits limits{.header_timeout = std::chrono::milliseconds(300),
                      .body_stall_timeout = std::chrono::milliseconds(300)};
    std::vector<asio::any_io_executor> connection_executors;  // none: the listener's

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
        // A body route without a gate: answers with the body's length.
        router->routes.push_back({http::verb::post, "/count",
                                  [](StatePtr, HttpRequest& req) -> asio::awaitable<HttpResponse> {
                                      co_return HttpResponse::text(200, std::to_string(req.body.size()));
                                  },
                                  true});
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
        // A response far larger than what the kernel takes at once.
        router->routes.push_back({http::verb::get, "/big",
                                  [](StatePtr, HttpRequest&) -> asio::awaitable<HttpResponse> {
                                      co_return HttpResponse::text(200, std::string(kBigBody, 'b'));
                                  }});
        router->fallback = [](StatePtr, HttpRequest&) -> asio::awaitable<HttpResponse> {
            co_return HttpResponse::text(200, "page");
        };
        tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = acc.local_endpoint().port();
        server = HttpServer::create(std::move(acc), router, limits);
        server->set_connection_executors(connection_executors);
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
        "GET /x HTTP/1.1\nHost: 127.0.0.1\n\n",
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

// True when the peer has closed the connection; reads and drops what came.
bool peer_closed_now(const test::Connection& c) {
    char buf[512];
    for (;;) {
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

std::string count_head(size_t length, const std::string& extra = "") {
    return "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// Sends `total` bytes in pieces of `piece` every `gap`; stops early when the
// server closes. How long it went on, and whether every byte was sent.
std::pair<std::chrono::steady_clock::duration, bool> trickle(test::Connection& c, size_t total, size_t piece,
                                                            std::chrono::milliseconds gap) {
    auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < total; sent += piece) {
        if (sent > 0) std::this_thread::sleep_for(gap);
        if (peer_closed_now(c) || !c.send_all(std::string(std::min(piece, total - sent), 'b')))
            return {std::chrono::steady_clock::now() - start, false};
    }
    return {std::chrono::steady_clock::now() - start, true};
}

TEST(GrowingStringBody, AnnouncedLengthIsNotReservedAndTheBodyArrivesWhole) {
    http::request_parser<GrowingStringBody> p;
    p.body_limit(boost::none);
    boost::system::error_code ec;
    const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 536870912\r\n\r\n";
    EXPECT_EQ(p.put(asio::buffer(head), ec), head.size());
    ASSERT_FALSE(ec);
    ASSERT_TRUE(p.is_header_done());
    std::string sent;
    for (int i = 0; i < 3; ++i) {
        std::string piece(1000 + i, static_cast<char>('a' + i));
        EXPECT_EQ(p.put(asio::buffer(piece), ec), piece.size());
        ASSERT_FALSE(ec);
        sent += piece;
    }
    EXPECT_EQ(p.get().body(), sent);
    // Grown with what came, not to the half gigabyte announced.
    EXPECT_LT(p.get().body().capacity(), 64u * 1024);

    // Chunked, and the body limit still holds.
    http::request_parser<GrowingStringBody> chunked;
    chunked.body_limit(8);
    const std::string text = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    for (size_t used = 0; !ec && !chunked.is_done() && used < text.size();)
        used += chunked.put(asio::buffer(text.data() + used, text.size() - used), ec);
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(chunked.is_done());
    EXPECT_EQ(chunked.get().body(), "hello");
    http::request_parser<GrowingStringBody> over;
    over.body_limit(8);
    const std::string big = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n";
    over.put(asio::buffer(big), ec);
    if (!ec) over.put(asio::buffer(std::string(9, 'x')), ec);
    EXPECT_EQ(ec, http::error::body_limit);
}

TEST(BodyDeadline, StallAndAverageRate) {
    using namespace std::chrono_literals;
    const HttpLimits limits;  // 30 s stall, 30 s grace, 4 KiB/s
    const auto t0 = std::chrono::steady_clock::time_point() + 1000s;
    struct Case {
        const char* what;
        std::optional<std::chrono::steady_clock::time_point> first;
        std::chrono::milliseconds last;  // after t0
        uint64_t bytes;
        std::chrono::milliseconds until;  // after t0
    };
    const Case cases[] = {
        {"no byte yet: the stall time-out", std::nullopt, 5000ms, 0, 35000ms},
        {"a first byte only: the grace", t0, 0ms, 1, 30000ms},
        {"ten seconds' worth: still the grace", t0, 20000ms, 4096 * 10, 30000ms},
        {"forty seconds' worth", t0, 35000ms, 4096 * 40, 40000ms},
        {"half a second past whole seconds' worth", t0, 31000ms, 4096 * 31 + 2048, 31500ms},
        {"ahead of the rate: the stall time-out", t0, 10000ms, 4096 * 100, 40000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(body_deadline(limits, c.first, t0 + c.last, c.bytes), t0 + c.until);
    }
    HttpLimits no_rate;
    no_rate.body_min_rate = 0;
    EXPECT_EQ(body_deadline(no_rate, t0, t0 + 100s, 1), t0 + 130s);
}

// Short times: the rate counts after 400 ms, at 200 bytes a second; a body
// may pause for 2 s.
struct PacedServerFixture : ServerFixture {
    PacedServerFixture() {
        limits.body_stall_timeout = std::chrono::seconds(2);
        limits.body_rate_grace = std::chrono::milliseconds(400);
        limits.body_min_rate = 200;
    }
};

TEST_F(PacedServerFixture, BodyBelowTheRateEndsAfterTheGraceAndAFasterOneIsServed) {
    // 10 bytes a second, never pausing long: would be served in 10 s.
    test::Connection slow(port, 5);
    ASSERT_TRUE(slow.send_all(count_head(100)));
    auto [lasted, all_sent] = trickle(slow, 100, 1, std::chrono::milliseconds(100));
    EXPECT_FALSE(all_sent);
    EXPECT_GE(lasted, std::chrono::milliseconds(350));
    EXPECT_FALSE(slow.read_reply());

    // 2,000 bytes a second for a second, well past the grace.
    test::Connection fast(port, 5);
    ASSERT_TRUE(fast.send_all(count_head(2000)));
    EXPECT_TRUE(trickle(fast, 2000, 100, std::chrono::milliseconds(50)).second);
    auto r = fast.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "2000");
}

TEST_F(PacedServerFixture, BeforeLoginHeaderAndBodyShareTheHeaderTimeOut) {
    {
        std::lock_guard lk(state->mu);
        state->st.password = "pw";
        insert_login_session(state->st, "tok", std::nullopt, SteadyClock::now());
    }
    // The same second-long body, fast enough for the rate: without a
    // session it runs out of the 300 ms the header had.
    test::Connection anonymous(port, 5);
    ASSERT_TRUE(anonymous.send_all(count_head(2000)));
    EXPECT_FALSE(trickle(anonymous, 2000, 100, std::chrono::milliseconds(50)).second);
    EXPECT_FALSE(anonymous.read_reply());

    test::Connection logged_in(port, 5);
    ASSERT_TRUE(logged_in.send_all(count_head(2000, "Cookie: pc_session=tok\r\n")));
    EXPECT_TRUE(trickle(logged_in, 2000, 100, std::chrono::milliseconds(50)).second);
    auto r = logged_in.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "2000");
}

// At most four connections still sending a request, and a header time-out
// long enough that only shedding can end one here.
// Connections run on a loop of their own, so that they are shed from
// another thread than their own; a test may hold that loop back.
struct BoundedServerFixture : ServerFixture {
    asio::io_context connection_loop;
    asio::executor_work_guard<asio::io_context::executor_type> keep{connection_loop.get_executor()};
    std::thread connection_runner;

    BoundedServerFixture() {
        limits.header_timeout = std::chrono::seconds(10);
        limits.max_unfinished = 4;
        connection_executors = {connection_loop.get_executor()};
    }
    void start_connection_loop() {
        connection_runner = std::thread([this] { connection_loop.run(); });
    }
    void TearDown() override {
        if (!connection_runner.joinable()) start_connection_loop();
        ServerFixture::TearDown();
        keep.reset();
        connection_runner.join();
    }
};

TEST_F(BoundedServerFixture, TheOldestUnfinishedRequestIsShedForANewcomer) {
    start_connection_loop();
    // A request in its handler is not counted.
    test::Connection polling(port, 5);
    ASSERT_TRUE(polling.send_all(test::request_text("GET", "/wait/abc", {}, "")));
    while (!wait_entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<std::unique_ptr<test::Connection>> half;
    auto open_half = [&] {
        half.push_back(std::make_unique<test::Connection>(port, 5));
        ASSERT_TRUE(half.back()->send_all("GET / HTTP/1.1\r\nHost: 127."));
        // Accepted in this order.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    for (int i = 0; i < 4; ++i) open_half();
    for (auto& c : half) EXPECT_FALSE(peer_closed_now(*c));

    // A newcomer is served; the first half-sent request made room for it.
    test::Connection newcomer(port, 5);
    ASSERT_TRUE(newcomer.send_all(test::request_text("GET", "/x", {}, "")));
    auto r = newcomer.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(half[0]->closed_by_peer());

    // The newcomer, idle on its kept-alive connection, waits for a request
    // again, behind the three left: the next to come sheds the second.
    open_half();
    EXPECT_TRUE(half[1]->closed_by_peer());
    for (size_t i = 2; i < half.size(); ++i) EXPECT_FALSE(peer_closed_now(*half[i])) << i;
    EXPECT_FALSE(peer_closed_now(newcomer));
    EXPECT_FALSE(wait_ended);
}

TEST_F(BoundedServerFixture, ABurstKeepsExactlyTheNewestWithinTheBound) {
    // Accepted before any of their tasks starts: one picked to make room
    // before its task ran must not take another's place when it does.
    std::vector<std::unique_ptr<test::Connection>> burst;
    for (int i = 0; i < 40; ++i) {
        burst.push_back(std::make_unique<test::Connection>(port, 5));
        ASSERT_TRUE(burst.back()->send_all("GET / HTTP/1.1\r\nHost: 127."));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    start_connection_loop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<size_t> waiting;
    for (size_t i = 0; i < burst.size(); ++i)
        if (!peer_closed_now(*burst[i])) waiting.push_back(i);
    EXPECT_EQ(waiting, (std::vector<size_t>{36, 37, 38, 39}));
}

struct WriteStallFixture : ServerFixture {
    static constexpr std::chrono::milliseconds kStall{1000};
    WriteStallFixture() { limits.write_stall_timeout = kStall; }
};

// A response the client takes none of for the stall time-out ends its
// connection; one the client reads, however slowly, is written whole.
TEST_F(WriteStallFixture, AResponseTheClientStopsTakingEndsTheConnection) {
    struct Case {
        const char* what;
        bool reads;
    };
    for (Case k : {Case{"never reads", false}, Case{"reads a little at a time", true}}) {
        SCOPED_TRACE(k.what);
        test::Connection c(port, 10);
        ASSERT_TRUE(c.send_all(test::request_text("GET", "/big", {}, "")));
        const auto start = std::chrono::steady_clock::now();
        if (!k.reads) {
            std::this_thread::sleep_for(kStall + std::chrono::milliseconds(1500));
            // Whatever the kernel held is read, then the connection is gone.
            size_t got = 0;
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
            EXPECT_LT(got, kBigBody);
            EXPECT_LT(std::chrono::steady_clock::now() - start, kStall + std::chrono::seconds(5));
        } else {
            // Reads in pieces with pauses shorter than the time-out, for
            // several times the time-out in all.
            std::string got;
            char buf[65536];
            while (got.size() < kBigBody + 40) {
                ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
                if (got.size() / (2 << 20) != (got.size() - static_cast<size_t>(n)) / (2 << 20))
                    std::this_thread::sleep_for(kStall / 3);
            }
            EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * kStall);
            ASSERT_GT(got.size(), kBigBody);
            EXPECT_EQ(got.substr(got.size() - 16), std::string(16, 'b'));
        }
    }
}

}  // namespace
}  // namespace rz
