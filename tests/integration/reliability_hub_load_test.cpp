// What one guest can make the hub hold or spend, against the real binary: a
// peer daemon whose replies never end, subscriptions with huge ids, and a
// flood of requests to a source that is not there, while another source's
// chat round trip is measured.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/proc_stats.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DaemonProcess;
using test::join;
using test::kMeasureMemory;
using test::rss_kb;
using test::WsTestClient;

constexpr long kMiB = 1024;  // in the kB of rss_kb

// A peer daemon on a loopback port that answers every HTTP request but its
// WebSocket upgrades (closed at once) in one of three ways, counting the
// exchanges open at a time and the bytes it managed to send.
class FakePeerDaemon {
public:
    enum class Reply {
        EndlessBody,     // a status line, headers, then a body that never ends
        EndlessHeaders,  // a status line, then header lines that never end
        Silent,          // a status line, then nothing until the other side leaves
    };

    explicit FakePeerDaemon(Reply reply) : reply_(reply) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakePeerDaemon() {
        stop_ = true;
        if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard lk(mu_);
        for (auto& t : served_) t.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    FakePeerDaemon(const FakePeerDaemon&) = delete;
    FakePeerDaemon& operator=(const FakePeerDaemon&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int open() const { return open_; }
    int most_at_once() const { return most_; }
    int exchanges() const { return total_; }
    long long bytes_sent() const { return sent_; }

    /// Exchanges open on all of `peers` together, and the most so far.
    static inline std::atomic<int> open_everywhere{0};
    static inline std::atomic<int> most_everywhere{0};

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            if (stop_) {
                ::close(fd);
                return;
            }
            timeval tv{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::lock_guard lk(mu_);
            served_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static void raise(std::atomic<int>& most, int now) {
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }

    void serve(int fd) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        std::string request(buf, n > 0 ? static_cast<size_t>(n) : 0);
        if (request.rfind("GET /ws", 0) == 0 || n <= 0) {
            ::close(fd);
            return;
        }
        ++total_;
        raise(most_, ++open_);
        raise(most_everywhere, ++open_everywhere);

        std::string head = "HTTP/1.1 200 OK\r\n";
        std::string filler;
        if (reply_ == Reply::EndlessBody) {
            head += "Content-Type: text/html\r\n\r\n";
            filler.assign(64 * 1024, 'b');
        } else if (reply_ == Reply::EndlessHeaders) {
            for (int i = 0; i < 64; ++i) filler += "X-Pad: " + std::string(1000, 'h') + "\r\n";
        }
        bool up = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        while (up && !stop_) {
            if (filler.empty()) {
                // Silent: wait for the other side to close.
                ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                up = r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                continue;
            }
            ssize_t m = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
            if (m > 0) sent_ += m;
            else if (m == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
        --open_everywhere;
        --open_;
        ::close(fd);
    }

    Reply reply_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0}, most_{0}, total_{0};
    std::atomic<long long> sent_{0};
    std::mutex mu_;
    std::vector<std::thread> served_;
    std::thread acceptor_;
};

// Polls `done` every 20 ms for at most `limit`; its last answer.
template <class Fn>
bool eventually(Fn done, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A probe or a login against a peer whose reply never ends reads its
// headers (or 64 KiB of them), not everything that comes in 6 s; eight
// joins asked for one address run one exchange.
TEST(ReliabilityHubLoad, MergeExchangesWithEndlessPeersReadOnlyTheHeaders) {
    struct Case {
        const char* name;
        FakePeerDaemon::Reply reply;
        bool login;
    };
    const Case cases[] = {
        {"probe, endless body", FakePeerDaemon::Reply::EndlessBody, false},
        {"probe, endless headers", FakePeerDaemon::Reply::EndlessHeaders, false},
        {"login, endless body", FakePeerDaemon::Reply::EndlessBody, true},
        {"login, endless headers", FakePeerDaemon::Reply::EndlessHeaders, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess d;
        ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
        FakePeerDaemon peer(c.reply);
        ASSERT_NE(peer.port(), 0);
        auto guest = join(d, "/ws?vname=guest");
        ASSERT_TRUE(guest);
        const long rss_before = rss_kb(d.pid());
        ASSERT_GT(rss_before, 0);

        Json ask = {{"type", c.login ? "merge_auth" : "merge_add"}, {"uri", peer.address()}};
        if (c.login) ask["password"] = "pw";
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(guest->send_json(ask));

        // Until the exchanges have begun and the daemon has ended them all
        // (a 6 s deadline bounds each), the peak of resident memory.
        long rss_peak = rss_before;
        bool over = eventually(
            [&] {
                rss_peak = std::max(rss_peak, rss_kb(d.pid()));
                return peer.exchanges() > 0 && peer.open() == 0;
            },
            15s);
        ASSERT_TRUE(over) << peer.exchanges() << " exchanges, " << peer.open() << " open";
        std::printf("[ merge    ] %s: %d exchange(s), at most %d at once, %lld bytes sent, rss %ld -> peak %ld kB\n",
                    c.name, peer.exchanges(), peer.most_at_once(), peer.bytes_sent(), rss_before, rss_peak);
        EXPECT_EQ(peer.most_at_once(), 1);
        // What the peer could push: the 64 KiB read and the two sockets' buffers.
        EXPECT_LT(peer.bytes_sent(), 64LL << 20);
        if (kMeasureMemory) {
            EXPECT_LT(rss_peak - rss_before, 64 * kMiB);
        }
        if (c.login) {
            EXPECT_TRUE(guest->next_of_type("merge_auth_failed", 5000ms));
        }
    }
}

// At most eight joins run at once, one per address; one asked for past
// that is dropped, and a place is free again once a join has ended.
TEST(ReliabilityHubLoad, AtMostEightMergeJoinsAtOnceOnePerAddress) {
    FakePeerDaemon::open_everywhere = 0;
    FakePeerDaemon::most_everywhere = 0;
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    std::vector<std::unique_ptr<FakePeerDaemon>> peers;
    for (int i = 0; i < 10; ++i) {
        peers.push_back(std::make_unique<FakePeerDaemon>(FakePeerDaemon::Reply::Silent));
        ASSERT_NE(peers.back()->port(), 0);
    }
    auto guest = join(d, "/ws?vname=guest");
    ASSERT_TRUE(guest);
    auto add = [&](int i) { return guest->send_json({{"type", "merge_add"}, {"uri", peers[i]->address()}}); };
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(add(i));
        ASSERT_TRUE(add(i));
    }
    // Eight peers hold a probe each until its 6 s are over.
    ASSERT_TRUE(eventually([&] { return FakePeerDaemon::open_everywhere >= 8; }, 5000ms))
        << FakePeerDaemon::open_everywhere << " probes open";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(FakePeerDaemon::most_everywhere, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(peers[i]->most_at_once(), 1) << i;
    EXPECT_EQ(peers[8]->exchanges(), 0);
    EXPECT_EQ(peers[9]->exchanges(), 0);

    // Over: a join asked for now runs, and the one dropped before stays so.
    ASSERT_TRUE(eventually([&] { return FakePeerDaemon::open_everywhere == 0; }, 15s));
    ASSERT_TRUE(add(8));
    EXPECT_TRUE(eventually([&] { return peers[8]->exchanges() == 1; }, 5000ms));
    EXPECT_EQ(peers[9]->exchanges(), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(peers[i]->exchanges(), 1) << i;
}

// Subscriptions with ids far longer than a panel's are not kept: 1,024 of
// 512 KiB once held 1 GB until the guest left. A panel with such an id gets
// no followers, one with a short id still does.
TEST(ReliabilityHubLoad, LongSubscriptionIdsAreNotKept) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    auto src = join(d, "/ws?source=1&label=cam");
    ASSERT_TRUE(src);
    auto follower = join(d, "/ws?vname=follower");
    ASSERT_TRUE(follower);
    auto guest = join(d, "/ws?vname=guest");
    ASSERT_TRUE(guest);
    const std::string long_local(300, 'p');
    for (const std::string& id : {std::string("short"), long_local})
        ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", id}, {"kind", "button"}, {"x", 0}, {"y", 0}}));
    std::string sid;
    for (int i = 0; i < 2; ++i) {
        auto reg = follower->next_of_type("register");
        ASSERT_TRUE(reg);
        const std::string& id = (*reg)["id"].get_ref<const std::string&>();
        sid = id.substr(0, id.find(':'));
    }
    const std::string short_id = sid + ":short";
    const std::string long_id = sid + ":" + long_local;
    for (const std::string& id : {short_id, long_id})
        ASSERT_TRUE(follower->send_json({{"type", "subscribe"}, {"id", id}}));
    ASSERT_TRUE(follower->send_json({{"type", "chat"}, {"text", "subscribed"}}));
    ASSERT_TRUE(follower->next_of_type("chat"));
    // Input on each panel is copied to its followers.
    for (const std::string& id : {long_id, short_id})
        ASSERT_TRUE(guest->send_json({{"type", "input"}, {"id", id}, {"payload", 1}}));
    auto copy = follower->next_of_type("input");
    ASSERT_TRUE(copy);
    EXPECT_EQ((*copy)["id"], short_id);

    const long rss_before = rss_kb(d.pid());
    ASSERT_GT(rss_before, 0);
    // Resident size says nothing under a sanitizer, where fewer do.
    const int ids = kMeasureMemory ? 1024 : 64;
    std::string huge(512 * 1024, 's');
    for (int i = 0; i < ids; ++i) {
        std::string n = std::to_string(i);
        huge.replace(0, n.size(), n);
        ASSERT_TRUE(guest->send_json({{"type", "subscribe"}, {"id", huge}}));
    }
    // Its chat coming back: every subscription before it was handled.
    ASSERT_TRUE(guest->send_json({{"type", "chat"}, {"text", "after"}}));
    ASSERT_TRUE(guest->next_of_type("chat", 60000ms));
    const long rss_after = rss_kb(d.pid());
    std::printf("[ subscribe] %d ids of 512 KiB: rss %ld -> %ld kB\n", ids, rss_before, rss_after);
    if (kMeasureMemory) {
        EXPECT_LT(rss_after - rss_before, 64 * kMiB);
    }

}

// A guest's flood of requests to a source that is not there: others' chat
// keeps its pace (p99 within 10 ms; a sanitizer stretches that).
TEST(ReliabilityHubLoad, RequestFloodToAMissingSourceLeavesOthersRoundTrip) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    auto other = join(d, "/ws?source=1&label=other");
    ASSERT_TRUE(other);
    auto flooder = join(d, "/ws?vname=guest");
    ASSERT_TRUE(flooder);

    // The round trip of one line of chat from the other source.
    int seq = 0;
    auto round_trip = [&]() -> std::optional<double> {
        const std::string text = "rt " + std::to_string(++seq);
        auto start = Clock::now();
        if (!other->send_json({{"type", "chat"}, {"text", text}})) return std::nullopt;
        for (;;) {
            auto m = other->next_of_type("chat", 20000ms);
            if (!m) return std::nullopt;
            if ((*m)["text"] == text) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
    };
    ASSERT_TRUE(round_trip());

    // As fast as the daemon takes them: at least 120,000, for at least 3 s.
    constexpr int kRequests = 120'000;
    std::atomic<bool> flooding{true};
    std::atomic<bool> sent_all{false};
    std::atomic<int> sent{0};
    std::thread flood([&] {
        std::string batch;
        const auto until = Clock::now() + 3s;
        for (int i = 0; i < kRequests || Clock::now() < until;) {
            batch.clear();
            for (int k = 0; k < 200; ++k, ++i) {
                Json req = {{"type", "request"}, {"id", "s999:panel"}, {"reqId", "r" + std::to_string(i)},
                            {"payload", {{"n", i}}}};
                batch += encode_ws_frame(WsOpcode::Text, to_text(req), WsRole::Client);
            }
            if (!flooder->send_raw(batch)) break;
            sent = i;
        }
        sent_all = sent >= kRequests;
        // Its own chat coming back: the daemon has handled every request.
        if (flooder->send_json({{"type", "chat"}, {"text", "flood over"}})) {
            for (;;) {
                auto m = flooder->next_of_type("chat", 120000ms);
                if (!m || (*m)["text"] == "flood over") break;
            }
        }
        flooding = false;
    });

    std::vector<double> during;
    while (flooding) {
        auto rt = round_trip();
        if (!rt) break;
        during.push_back(*rt);
        std::this_thread::sleep_for(5ms);
    }
    flood.join();
    ASSERT_TRUE(sent_all);
    ASSERT_GE(during.size(), 50u);
    std::sort(during.begin(), during.end());
    const double median = during[during.size() / 2];
    const double p99 = during[std::min(during.size() - 1, during.size() * 99 / 100)];
    std::printf("[ requests ] %d requests to a missing source: %zu round trips, median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                sent.load(), during.size(), median, p99, during.back());
    EXPECT_LE(p99, 10.0 * test::kSlowdown);
}

}  // namespace
}  // namespace rz
