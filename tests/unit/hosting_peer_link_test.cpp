// The peer link against hand-made loopback listeners: what it sends before
// any WebSocket traffic, how it retries, and what a fault inside it does.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosting/peer_link.hpp"
#include "core/ws_codec.hpp"
#include "queue/outbox.hpp"
#include "queue/wake_batch.hpp"
#include "support/ws_test_client.hpp"

using namespace rz;
using namespace rz::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class PeerLink : public ::testing::Test {
protected:
    IoRunner io{2};
    asio::io_context peer_ctx;
    tcp::acceptor peer{peer_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    uint16_t peer_port = peer.local_endpoint().port();
    StatePtr sp = make_shared_state();
    std::unique_ptr<StopHandle> link;

    ~PeerLink() override {
        if (link) link->stop();
    }

    // The peer's address as a link dials it.
    std::string peer_url() const { return "ws://127.0.0.1:" + std::to_string(peer_port) + "/ws"; }

    // Starts a link to the peer as "merge_add" does: listed among the merge
    // tasks, which it leaves when it gives up.
    void start_listed_link(const PeerLinkTimings& t) {
        std::lock_guard lk(sp->mu);
        sp->st.merge_tasks["peer"] = start_peer_link(io.ioc().get_executor(), sp, peer_url(), "peer", std::nullopt, t);
    }
    bool listed() {
        std::lock_guard lk(sp->mu);
        return sp->st.merge_tasks.count("peer") == 1;
    }

    // Accepts one connection within `timeout` and reads until the end of the
    // request head, the peer's close, or the time-out.
    std::optional<std::string> accept_and_read(std::chrono::milliseconds timeout, bool* closed = nullptr) {
        peer.non_blocking(true);
        tcp::socket s(peer_ctx);
        auto until = std::chrono::steady_clock::now() + timeout;
        boost::system::error_code ec;
        for (;;) {
            peer.accept(s, ec);
            if (!ec) break;
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        s.non_blocking(false);
        timeval tv{3, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[4096];
        for (;;) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            got.append(buf, n);
            if (ec) {
                if (closed) *closed = ec == asio::error::eof;
                break;
            }
            if (got.find("\r\n\r\n") != std::string::npos) break;
        }
        return got;
    }

    size_t source_count() {
        std::lock_guard lk(sp->mu);
        return sp->st.source_registry.size() + sp->st.connections.size();
    }
};

std::vector<std::string> lines_of(const std::string& head) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos || e == pos) break;
        out.push_back(head.substr(pos, e - pos));
        pos = e + 2;
    }
    return out;
}

}  // namespace

TEST_F(PeerLink, HandshakeRequestCarriesProxyAndCookieWhenValid) {
    struct Case {
        std::string path;
        std::optional<std::string> token;
        std::string request_line;
        std::optional<std::string> cookie_line;
    };
    const Case cases[] = {
        {"/ws", std::nullopt, "GET /ws?proxy=1 HTTP/1.1", std::nullopt},
        {"/ws?x=1", "tok123", "GET /ws?x=1&proxy=1 HTTP/1.1", "cookie: pc_session=tok123"},
        {"/sub/ws", "bad\x01tok", "GET /sub/ws?proxy=1 HTTP/1.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line);
        std::string url = "ws://127.0.0.1:" + std::to_string(peer_port) + c.path;
        link = start_peer_link(io.ioc().get_executor(), sp, url, "peer", c.token);
        auto head = accept_and_read(10s);
        ASSERT_TRUE(head);
        auto lines = lines_of(*head);
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[0], c.request_line);
        EXPECT_EQ(lines[1], "Host: 127.0.0.1:" + std::to_string(peer_port));
        EXPECT_EQ(lines[2], "Connection: Upgrade");
        EXPECT_EQ(lines[3], "Upgrade: websocket");
        EXPECT_EQ(lines[4], "Sec-WebSocket-Version: 13");
        EXPECT_EQ(lines[5].rfind("Sec-WebSocket-Key: ", 0), 0u);
        EXPECT_EQ(lines[5].size(), std::string("Sec-WebSocket-Key: ").size() + 24);
        if (c.cookie_line) {
            ASSERT_EQ(lines.size(), 7u);
            EXPECT_EQ(lines[6], *c.cookie_line);
        } else {
            EXPECT_EQ(lines.size(), 6u);
        }
        link->stop();
        link.reset();
    }
}

TEST_F(PeerLink, FailedHandshakeRetriesAboutEverySecondAndRegistersNothing) {
    link = start_peer_link(io.ioc().get_executor(), sp, peer_url(), "peer", "gone");
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Answer as a peer that does not know the token.
        peer.non_blocking(true);
        tcp::socket s(peer_ctx);
        boost::system::error_code ec;
        auto until = std::chrono::steady_clock::now() + 10s;
        while (peer.accept(s, ec), ec && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(ec);
        s.non_blocking(false);
        asio::streambuf head;
        asio::read_until(s, head, "\r\n\r\n", ec);
        ASSERT_FALSE(ec);
        std::string reply = "HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n";
        asio::write(s, asio::buffer(reply), ec);
        EXPECT_EQ(source_count(), 0u);
    }
    EXPECT_EQ(source_count(), 0u);
}

TEST_F(PeerLink, SecureUrlClosesRightAfterConnecting) {
    link = start_peer_link(io.ioc().get_executor(), sp, "wss://127.0.0.1:" + std::to_string(peer_port) + "/ws", "peer", std::nullopt);
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool closed = false;
        auto got = accept_and_read(10s, &closed);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "");  // no handshake bytes at all
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(source_count(), 0u);
}

TEST_F(PeerLink, UnusableUrlEndsTheLinkWithoutConnecting) {
    // The address "10.0.0.5" typed alone becomes a port that is no number.
    link = start_peer_link(io.ioc().get_executor(), sp, "ws://127.0.0.1:" + std::to_string(peer_port) + "x/ws", "peer", std::nullopt);
    EXPECT_FALSE(accept_and_read(2500ms));
    EXPECT_EQ(source_count(), 0u);
}

TEST_F(PeerLink, StopAbortsAPendingRetry) {
    link = start_peer_link(io.ioc().get_executor(), sp, peer_url(), "peer", std::nullopt);
    bool closed = false;
    ASSERT_TRUE(accept_and_read(10s, &closed));  // one attempt, left unanswered
    link->stop();
    // The attempt's socket is closed and no new one follows.
    EXPECT_FALSE(accept_and_read(2500ms));
}

namespace {

// The peer side of one handshake: answers the request with a valid 101.
bool accept_upgrade(tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return false;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const std::string name = "Sec-WebSocket-Key: ";
    size_t at = head.find(name);
    if (at == std::string::npos) return false;
    std::string key = head.substr(at + name.size(), 24);
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                        "sec-websocket-accept: " + ws_accept_key(key) + "\r\n\r\n";
    asio::write(s, asio::buffer(reply), ec);
    return !ec;
}

}  // namespace

TEST_F(PeerLink, OversizedFrameEndsTheConnectionAndTheLinkComesBackWithANewId) {
    link = start_peer_link(io.ioc().get_executor(), sp, peer_url(), "peer", std::nullopt);
    auto connection_ids = [&] {
        std::vector<uint64_t> ids;
        std::lock_guard lk(sp->mu);
        for (auto& [id, c] : sp->st.connections) ids.push_back(id);
        return ids;
    };
    auto entry_state = [&](bool& live, size_t& components) {
        std::lock_guard lk(sp->mu);
        auto it = sp->st.source_registry.find("peer");
        if (it == sp->st.source_registry.end()) return false;
        live = it->second.live();
        components = it->second.components.size();
        return true;
    };
    auto wait_for = [](auto pred) {
        for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(25ms);
        return pred();
    };

    tcp::socket first(peer_ctx);
    peer.non_blocking(false);
    peer.accept(first);
    ASSERT_TRUE(accept_upgrade(first));
    std::string reg = encode_ws_frame(WsOpcode::Text, R"({"type":"register","id":"btn","x":1,"y":2})", WsRole::Server);
    asio::write(first, asio::buffer(reg));
    bool live = false;
    size_t components = 0;
    ASSERT_TRUE(wait_for([&] { return entry_state(live, components) && components == 1; }));
    EXPECT_TRUE(live);
    auto ids = connection_ids();
    ASSERT_EQ(ids.size(), 1u);
    {
        std::lock_guard lk(sp->mu);
        EXPECT_TRUE(sp->st.connections.at(ids[0]).relay);
    }

    // A binary frame announcing one byte more than 256 MiB: the header alone
    // is refused and the connection ends.
    std::string big = {static_cast<char>(0x82), 127, 0, 0, 0, 0, 0x10, 0, 0, 0x01};
    asio::write(first, asio::buffer(big));
    ASSERT_TRUE(wait_for([&] { return entry_state(live, components) && !live; }));
    EXPECT_TRUE(connection_ids().empty());
    {
        std::lock_guard lk(sp->mu);
        EXPECT_TRUE(sp->st.connections.empty());
    }

    // One second later the link connects again under a new connection id and
    // re-attaches the same entry.
    tcp::socket second(peer_ctx);
    peer.accept(second);
    ASSERT_TRUE(accept_upgrade(second));
    ASSERT_TRUE(wait_for([&] { return entry_state(live, components) && live; }));
    auto again = connection_ids();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], ids[0]);
}

TEST(PeerLinkTimings, NeverConnectedLinkBacksOffAndGivesUpAfterTenMinutes) {
    using std::chrono::milliseconds;
    const PeerLinkTimings t;  // the daemon's own
    // Attempts that fail at once: the waits, and when the link gives up.
    std::vector<milliseconds> waits;
    milliseconds now{0};
    unsigned failures = 0;
    while (auto w = never_connected_wait(t, ++failures, now)) {
        waits.push_back(*w);
        now += *w;
        ASSERT_LT(failures, 100u);
    }
    std::vector<milliseconds> expected = {1s, 2s, 4s, 8s, 16s, 32s};
    expected.insert(expected.end(), 9, 60s);
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(failures, 16u);        // the last attempt started at 603 s
    EXPECT_EQ(now, milliseconds(603'000));

    struct Case {
        unsigned failures;
        milliseconds elapsed;
        std::optional<milliseconds> wait;
    };
    const Case cases[] = {
        {1, 0ms, 1s},
        {7, 63s, 60s},          // 64 s capped
        {4000, 300s, 60s},      // no overflow however many failures
        {3, 599'999ms, 4s},     // just inside the ten minutes
        {3, 600s, std::nullopt},
        {1, 900s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(never_connected_wait(t, c.failures, c.elapsed), c.wait);
    }
}

TEST_F(PeerLink, NeverConnectedLinkBacksOffThenLeavesTheMergeTasks) {
    const PeerLinkTimings t{100ms, 400ms, 2000ms, 100ms};
    start_listed_link(t);
    // Each attempt is accepted and closed at once: the handshake fails.
    peer.non_blocking(true);
    std::vector<std::chrono::steady_clock::time_point> attempts;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (listed() && std::chrono::steady_clock::now() < until) {
        tcp::socket s(peer_ctx);
        boost::system::error_code ec;
        peer.accept(s, ec);
        if (ec) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        attempts.push_back(std::chrono::steady_clock::now());
        s.close(ec);
    }
    EXPECT_FALSE(listed()) << "the link gave up and left merge_tasks";
    // Waits of 100, 200, 400, 400 ... ms: about 8 attempts in 2 s, where a
    // steady 100 ms would make some 20.
    ASSERT_GE(attempts.size(), 4u);
    EXPECT_LE(attempts.size(), 10u);
    const std::chrono::milliseconds waits[] = {100ms, 200ms, 400ms};
    for (size_t i = 0; i < 3; ++i) {
        // A timer never fires early; 40 ms allowed for this loop's own lag.
        EXPECT_GE(attempts[i + 1] - attempts[i], waits[i] - 40ms) << "wait " << i;
    }
    // Gone for good: no attempt follows.
    tcp::socket late(peer_ctx);
    boost::system::error_code ec;
    std::this_thread::sleep_for(800ms);
    peer.accept(late, ec);
    EXPECT_TRUE(ec) << "an attempt after giving up";
}

TEST_F(PeerLink, LinkThatHasConnectedKeepsRedialling) {
    // Give-up time far shorter than the test: it does not apply once connected.
    const PeerLinkTimings t{100ms, 100ms, 300ms, 100ms};
    {
        std::lock_guard lk(sp->mu);
        sp->st.merge_tasks["peer"] = start_peer_link(io.ioc().get_executor(), sp,
                                                     peer_url(),
                                                     "peer", std::nullopt, t);
    }
    peer.non_blocking(false);
    {
        tcp::socket first(peer_ctx);
        peer.accept(first);
        ASSERT_TRUE(accept_upgrade(first));
    }  // the peer goes away
    // Then every attempt fails, well past the give-up time.
    peer.non_blocking(true);
    auto end = std::chrono::steady_clock::now() + 1500ms;
    int attempts = 0;
    while (std::chrono::steady_clock::now() < end) {
        tcp::socket s(peer_ctx);
        boost::system::error_code ec;
        peer.accept(s, ec);
        if (ec) {
            std::this_thread::sleep_for(1ms);
        } else {
            ++attempts;
        }
    }
    EXPECT_GE(attempts, 3);
    std::lock_guard lk(sp->mu);
    auto it = sp->st.merge_tasks.find("peer");
    ASSERT_NE(it, sp->st.merge_tasks.end());
    it->second->stop();
}

namespace {

// True once the other end has closed `s` (the end of the stream or a
// reset), within `limit`; what arrives before is skipped.
bool closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

// A viewer whose queue is one message short of overflowing, with an
// overflow handler that throws: the next message fanned out to the viewers
// raises an exception inside the hub, once. It stands for a fault deep in
// the hub (memory, a broken invariant).
std::shared_ptr<Outbox> add_faulty_viewer(const StatePtr& sp, uint64_t id) {
    auto ob = new_outbox();
    ob->set_writer_blocked(true);
    ob->push(OutMsg::text(std::string(kOutboxLimit - 64, 'x')));
    ob->set_overflow_handler([] { throw std::runtime_error("injected fault"); });
    std::lock_guard lk(sp->mu);
    sp->st.connections[id].outbox = ob;
    return ob;
}

}  // namespace

TEST_F(PeerLink, ExceptionInALinkLeavesStateMarksTheSourceOfflineAndDialsAgain) {
    link = start_peer_link(io.ioc().get_executor(), sp, peer_url(), "peer", std::nullopt);
    constexpr uint64_t kViewer = 1'000'000;
    // Joining the link tells the viewers of the new source: that throws.
    auto faulty = add_faulty_viewer(sp, kViewer);
    auto link_ids = [&] {
        std::vector<uint64_t> ids;
        std::lock_guard lk(sp->mu);
        for (auto& [id, c] : sp->st.connections)
            if (id != kViewer) ids.push_back(id);
        return ids;
    };
    auto entry_live = [&]() -> std::optional<bool> {
        std::lock_guard lk(sp->mu);
        auto it = sp->st.source_registry.find("peer");
        if (it == sp->st.source_registry.end()) return std::nullopt;
        return it->second.live();
    };
    auto wait_for = [](auto pred) {
        for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(25ms);
        return pred();
    };

    peer.non_blocking(false);
    tcp::socket first(peer_ctx);
    peer.accept(first);
    ASSERT_TRUE(accept_upgrade(first));
    // The connection leaves State: no record, the source offline, the socket closed.
    EXPECT_TRUE(wait_for([&] { return link_ids().empty() && entry_live() == false; }))
        << "records " << link_ids().size();
    EXPECT_TRUE(faulty->overflowed()) << "the fault was not raised";
    EXPECT_TRUE(closed_within(first, 5s)) << "the link's socket is still open";

    // And the link dials again, as after a dropped connection.
    tcp::socket second(peer_ctx);
    peer.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    boost::system::error_code ec;
    while (peer.accept(second, ec), ec && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(ec) << "no new attempt";
    second.non_blocking(false);
    ASSERT_TRUE(accept_upgrade(second));
    EXPECT_TRUE(wait_for([&] { return link_ids().size() == 1 && entry_live() == true; }));
}

TEST_F(PeerLink, MessageWhoseHandlingThrowsIsDroppedAndTheLinkReadsOn) {
    link = start_peer_link(io.ioc().get_executor(), sp, peer_url(), "peer", std::nullopt);
    // The ids of the panels the link has registered, as listed in its entry.
    auto components = [&] {
        std::vector<std::string> ids;
        std::lock_guard lk(sp->mu);
        auto it = sp->st.source_registry.find("peer");
        if (it != sp->st.source_registry.end())
            for (const auto& [id, panel] : it->second.components) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    auto wait_for = [](auto pred) {
        for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(25ms);
        return pred();
    };
    auto reg = [](const std::string& id) {
        return encode_ws_frame(WsOpcode::Text, R"({"type":"register","id":")" + id + R"(","x":1,"y":2})",
                               WsRole::Server);
    };

    peer.non_blocking(false);
    tcp::socket s(peer_ctx);
    peer.accept(s);
    ASSERT_TRUE(accept_upgrade(s));
    asio::write(s, asio::buffer(reg("a")));
    ASSERT_TRUE(wait_for([&] { return components().size() == 1; })) << ::testing::PrintToString(components());
    uint64_t link_id = 0;
    {
        std::lock_guard lk(sp->mu);
        ASSERT_EQ(sp->st.connections.size(), 1u);
        link_id = sp->st.connections.begin()->first;
    }

    // The register of "b" throws while it is told to the viewers.
    auto faulty = add_faulty_viewer(sp, 1'000'000);
    asio::write(s, asio::buffer(reg("b")));
    asio::write(s, asio::buffer(reg("c")));
    EXPECT_TRUE(wait_for([&] {
        auto ids = components();
        return !ids.empty() && ids.back().ends_with("c");
    })) << ::testing::PrintToString(components());
    EXPECT_TRUE(faulty->overflowed()) << "the fault was not raised";
    std::lock_guard lk(sp->mu);
    EXPECT_EQ(sp->st.connections.count(link_id), 1u);
    EXPECT_TRUE(sp->st.source_registry.at("peer").live());
}

TEST_F(PeerLink, SilentPeerTimesOutEachHandshakeBacksOffAndGivesUp) {
    PeerLinkTimings t{100ms, 400ms, 2000ms, 100ms};
    t.handshake_timeout = 300ms;
    start_listed_link(t);
    // Every connection is taken and kept open, and nothing is ever answered.
    peer.non_blocking(true);
    std::vector<tcp::socket> held;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (listed() && std::chrono::steady_clock::now() < until) {
        tcp::socket s(peer_ctx);
        boost::system::error_code ec;
        peer.accept(s, ec);
        if (ec) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        held.push_back(std::move(s));
    }
    EXPECT_FALSE(listed()) << "the link gave up and left merge_tasks";
    // 300 ms each, then waits of 100, 200, 400 ms: a handful of attempts in 2 s.
    EXPECT_GE(held.size(), 2u);
    EXPECT_LE(held.size(), 6u);
    // The link ended each attempt itself.
    for (auto& s : held) EXPECT_TRUE(closed_within(s, 2s));
    EXPECT_EQ(source_count(), 0u);
}
