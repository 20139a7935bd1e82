/*
 * Tests for run_merge_join against a scripted loopback peer, plus two peer-link helpers. Each join
 * runs as a coroutine on the fixture's io_context while the test thread blocks on its future, then
 * checks whether a link landed in the State's merge_tasks and which replies reached the
 * requester's outbox. ScriptedPeer answers every request with one fixed reply and keeps the raw
 * requests, which are compared byte for byte with probe_request or login_request. The last test
 * checks peer_target_url and the cookie that ws_handshake_request writes for a token.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hosting/merge_join.hpp"
#include "hosting/peer_http.hpp"
#include "hosting/peer_link.hpp"
#include "support/free_port.hpp"
#include "ws/ws_client.hpp"

using namespace rz;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A peer that answers every HTTP request with a fixed reply and records what
// it was sent.
class ScriptedPeer {
public:
    // The acceptor is bound to an ephemeral loopback port by the member initialisers, so port() is
    // valid once construction returns.
    explicit ScriptedPeer(std::string reply) : reply_(std::move(reply)) {
        // Work first: run() returns at once on a context with nothing to do.
        asio::co_spawn(ctx_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    // Stopping ctx_ makes run() return even while accept_loop is suspended in async_accept, so the
    // join cannot hang on an idle peer.
    ~ScriptedPeer() {
        ctx_.stop();
        thread_.join();
    }
    uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, since the peer's thread appends to requests_ meanwhile.
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    // Serves one connection at a time: read a request, record it, write reply_, then drop the
    // socket at the end of the iteration and accept the next.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            std::string got;
            char buf[4096];
            // Read the head and, for a POST, its body.
            for (;;) {
                auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                got.append(buf, n);
                // Bytes are appended before the error check, so whatever arrived is kept; an error
                // or end of stream ends the request with what has come.
                if (rec) break;
                auto end = got.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                // Only this exact spelling of the header counts; without it the request is taken
                // as bodiless. Worked: the blank line at offset 100 and "Content-Length: 12" give
                // need = 100 + 4 + 12 = 116.
                auto cl = got.find("Content-Length: ");
                size_t need = end + 4;
                if (cl != std::string::npos) need += std::stoul(got.substr(cl + 16));
                if (got.size() >= need) break;
            }
            {
                std::lock_guard lk(mu_);
                requests_.push_back(got);
            }
            // as_tuple keeps a failed write from throwing, so a client that left early does not
            // end the loop.
            co_await asio::async_write(s, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
        }
    }

    asio::io_context ctx_;
    tcp::acceptor acceptor_{ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    uint16_t port_ = acceptor_.local_endpoint().port();
    std::string reply_;
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Runs ctx on its own thread for the whole test; the work guard keeps run() from returning while
// no join is pending.
class MergeJoin : public ::testing::Test {
protected:
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
    std::thread runner{[this] { ctx.run(); }};
    StatePtr sp = make_shared_state();
    std::shared_ptr<Outbox> requester = new_outbox();

    // Every recorded link is stopped and removed under the state's lock before the guard is
    // dropped and the context stopped and joined.
    ~MergeJoin() override {
        {
            std::lock_guard lk(sp->mu);
            for (auto& [label, task] : sp->st.merge_tasks) task->stop();
            sp->st.merge_tasks.clear();
        }
        work.reset();
        ctx.stop();
        runner.join();
    }

    void join(std::string url, std::string label, std::optional<std::string> password) {
        MergeJoinRequest req{std::move(url), std::move(label), std::move(password), requester};
        // The test thread blocks on get() until the coroutine finishes on ctx's thread; an
        // exception thrown by run_merge_join is rethrown there.
        asio::co_spawn(ctx, run_merge_join(ctx.get_executor(), sp, std::move(req)), asio::use_future).get();
    }
    std::vector<std::string> replies() {
        std::vector<std::string> out;
        for (auto& m : requester->drain()) out.emplace_back(m.payload());
        return out;
    }
    bool linked(const std::string& label) {
        std::lock_guard lk(sp->mu);
        return sp->st.merge_tasks.count(label) != 0;
    }
};

std::string url_for(uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

}  // namespace

TEST_F(MergeJoin, ProbeOutcomes) {
    struct Case {
        const char* reply;
        bool linked;
        const char* answer;  // expected reply type, or nullptr
    };
    // Of these replies, only the 401 withholds the link and sends merge_auth_required; other
    // statuses and an unparseable reply link silently.
    const Case cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n", false, "merge_auth_required"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", true, nullptr},
        {"HTTP/1.1 303 See Other\r\n\r\n", true, nullptr},
        {"HTTP/1.1 404 Not Found\r\n\r\n", true, nullptr},
        {"garbage", true, nullptr},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.reply);
        std::string url = url_for(peer.port());
        std::string label = "127.0.0.1:" + std::to_string(peer.port());
        join(url, label, std::nullopt);
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(linked(label), c.linked);
        auto got = replies();
        if (c.answer) {
            ASSERT_EQ(got.size(), 1u);
            // The reply's keys come in label, type, uri order.
            EXPECT_EQ(got[0], "{\"label\":\"" + label + "\",\"type\":\"" + c.answer + "\",\"uri\":\"" + url + "\"}");
        } else {
            EXPECT_TRUE(got.empty());
        }
        // Only the first request is compared; the peer may have been contacted again afterwards.
        ASSERT_GE(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0], probe_request("127.0.0.1"));
    }
}

// Without a password, a refused port and a URL with no explicit port both still end with a
// recorded link and no reply.
TEST_F(MergeJoin, UnreachablePeerAndPortlessUrlStillLink) {
    join(url_for(test::free_port()), "down", std::nullopt);
    join("wss://10.0.0.5/sub/ws", "10.0.0.5", std::nullopt);
    EXPECT_TRUE(linked("down"));
    EXPECT_TRUE(linked("10.0.0.5"));
    EXPECT_TRUE(replies().empty());
}

TEST_F(MergeJoin, LoginOutcomes) {
    struct Case {
        const char* reply;
        bool linked;
    };
    // Only the 303 that sets pc_session links; a 303 without a cookie, or a 401 page, ends with
    // merge_auth_failed.
    const Case cases[] = {
        {"HTTP/1.1 303 See Other\r\nlocation: /\r\nset-cookie: pc_session=tok1; Path=/; HttpOnly\r\n\r\n", true},
        {"HTTP/1.1 303 See Other\r\nlocation: /\r\n\r\n", false},
        {"HTTP/1.1 401 Unauthorized\r\ncontent-type: text/html\r\n\r\n<html>login</html>", false},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.reply);
        std::string url = url_for(peer.port());
        std::string label = "127.0.0.1:" + std::to_string(peer.port());
        // The password holds a blank, an ampersand and a two-byte UTF-8 character; the peer must
        // receive exactly what login_request builds for it.
        join(url, label, "p w&\xC3\xA9");
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(linked(label), c.linked);
        auto got = replies();
        if (c.linked) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], "{\"label\":\"" + label + "\",\"type\":\"merge_auth_failed\",\"uri\":\"" + url + "\"}");
        }
        ASSERT_GE(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0], login_request("127.0.0.1", "p w&\xC3\xA9"));
    }
}

// An empty password still counts as given: with this portless URL the join ends with
// merge_auth_failed and records no link.
TEST_F(MergeJoin, PasswordWithoutPeerAddressFails) {
    join("wss://10.0.0.5/sub/ws", "10.0.0.5", "");
    EXPECT_FALSE(linked("10.0.0.5"));
    EXPECT_EQ(replies(), (std::vector<std::string>{
                             R"({"label":"10.0.0.5","type":"merge_auth_failed","uri":"wss://10.0.0.5/sub/ws"})"}));
}

// All four joins for label "same" are spawned before any is awaited, so they may interleave on
// ctx's thread; one entry must remain.
TEST_F(MergeJoin, ConcurrentJoinsForOneLabelRecordOneLink) {
    ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n");
    std::string url = url_for(peer.port());
    std::vector<std::future<void>> joins;
    for (int i = 0; i < 4; ++i) {
        joins.push_back(asio::co_spawn(ctx, run_merge_join(ctx.get_executor(), sp, MergeJoinRequest{url, "same", std::nullopt, requester}),
                                       asio::use_future));
    }
    for (auto& j : joins) j.get();
    std::lock_guard lk(sp->mu);
    EXPECT_EQ(sp->st.merge_tasks.size(), 1u);
}

// proxy=1 is added with "&" when a "?" occurs anywhere in the URL, as the third case's "?/ws"
// shows, and with "?" otherwise.
TEST(HostingPeerLink, TargetUrlAndCookieTables) {
    const std::pair<const char*, const char*> urls[] = {
        {"ws://localhost:8081/ws", "ws://localhost:8081/ws?proxy=1"},
        {"ws://h:1/ws?a=b", "ws://h:1/ws?a=b&proxy=1"},
        {"ws://h:1/x?/ws", "ws://h:1/x?/ws&proxy=1"},
        {"wss://10.0.0.5/sub/ws", "wss://10.0.0.5/sub/ws?proxy=1"},
    };
    for (const auto& [in, want] : urls) EXPECT_EQ(peer_target_url(in), want);

    // Tab and UTF-8 bytes pass into the cookie unchanged; a token with any of the listed control
    // bytes yields no cookie line at all.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cookies[] = {
        {std::nullopt, std::nullopt},
        {"abc123", "pc_session=abc123"},
        {"a\tb", "pc_session=a\tb"},
        {"caf\xC3\xA9", "pc_session=caf\xC3\xA9"},
        {"a\nb", std::nullopt},
        {"a\rb", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"a\x7F", std::nullopt},
        {"a\x1F", std::nullopt},
    };
    // The cookie a peer link's handshake carries for its token.
    auto cookie_of = [](const std::optional<std::string>& token) -> std::optional<std::string> {
        std::string req = ws_handshake_request("h:1", "/ws", "key", token);
        constexpr std::string_view kField = "\r\ncookie: ";
        // Searching with the leading CRLF matches the header only at the start of a line; the
        // value runs to the next CRLF.
        size_t at = req.find(kField);
        if (at == std::string::npos) return std::nullopt;
        at += kField.size();
        return req.substr(at, req.find("\r\n", at) - at);
    };
    for (const auto& [token, want] : cookies) EXPECT_EQ(cookie_of(token), want);
}
