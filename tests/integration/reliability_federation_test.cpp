// A merged peer that keeps dying: the link comes back under the same source
// id every time, daemon A leaks nothing, chat crosses the link once in each
// direction, and "merge_remove" ends the link for good.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
using test::DaemonProcess;
using test::join;
using test::wait_merge_entry;
using test::WsTestClient;
using test::fd_targets;
using test::open_sockets;
using test::rss_kb;

// How many chat messages of each text arrive within `quiet` of silence.
std::map<std::string, int> collect_chats(WsTestClient& v, std::chrono::milliseconds window) {
    std::map<std::string, int> seen;
    auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto m = v.next_json(left);
        if (!m) break;
        if ((*m)["type"] == "chat") ++seen[(*m)["text"].get<std::string>()];
    }
    return seen;
}

TEST(ReliabilityFederation, PeerKilledAndRestartedReattachesWithoutLeaksOrChatStormAndRemoveEndsIt) {
    DaemonProcess a;
    ASSERT_FALSE(a.banner().empty()) << a.stderr_text();
    auto b = std::make_unique<DaemonProcess>();
    ASSERT_FALSE(b->banner().empty()) << b->stderr_text();
    const uint16_t port_b = b->port();
    const std::string label = "127.0.0.1:" + std::to_string(port_b);

    auto va = join(a.port(), "/ws?name=alice");
    ASSERT_TRUE(va);
    ASSERT_TRUE(va->send_json({{"type", "merge_add"}, {"uri", label}}));
    auto first = wait_merge_entry(*va, label, "live", 15s);
    ASSERT_TRUE(first);
    const std::string sid = (*first)["sid"];

    long rss_first = 0;
    int sockets_first = 0;
    constexpr int kRestarts = 5;
    for (int round = 0; round <= kRestarts; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_EQ(::kill(b->pid(), SIGKILL), 0);
            b->wait_exit(10);
            b.reset();
            ASSERT_TRUE(wait_merge_entry(*va, label, "offline", 15s));
            b = std::make_unique<DaemonProcess>(std::vector<std::string>{"--port", std::to_string(port_b)});
            ASSERT_FALSE(b->banner().empty()) << b->stderr_text();
            auto back = wait_merge_entry(*va, label, "live", 15s);
            ASSERT_TRUE(back);
            EXPECT_EQ((*back)["sid"], sid);
        }
        auto vb = join(port_b, "/ws?name=bob");
        ASSERT_TRUE(vb);

        // One chat from each side: every viewer sees each exactly once.
        const std::string from_a = "from A, round " + std::to_string(round);
        const std::string from_b = "from B, round " + std::to_string(round);
        ASSERT_TRUE(va->send_json({{"type", "chat"}, {"text", from_a}}));
        ASSERT_TRUE(vb->send_json({{"type", "chat"}, {"text", from_b}}));
        std::map<std::string, int> seen_a, seen_b;
        std::thread reader([&] { seen_b = collect_chats(*vb, 2500ms); });
        seen_a = collect_chats(*va, 2500ms);
        reader.join();
        EXPECT_EQ(seen_a[from_a], 1);
        EXPECT_EQ(seen_a[from_b], 1);
        EXPECT_EQ(seen_b[from_a], 1);
        EXPECT_EQ(seen_b[from_b], 1);

        if (round == 0) {
            rss_first = rss_kb(a.pid());
            sockets_first = open_sockets(a.pid());
        }
    }
    // Five losses and re-attachments cost daemon A nothing lasting.
    EXPECT_LE(open_sockets(a.pid()), sockets_first);
    EXPECT_LT(rss_kb(a.pid()) - rss_first, 8 * 1024);

    // Removal: B loses the link's viewer and no reconnect follows.
    auto vb = join(port_b, "/ws?name=bob");
    ASSERT_TRUE(vb);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(va->send_json({{"type", "merge_remove"}, {"sid", sid}}));
    bool link_left = false;
    while (auto p = vb->next_of_type("presence", 10s)) {
        if ((*p)["count"] == 1) {
            link_left = true;
            break;
        }
    }
    EXPECT_TRUE(link_left);
    EXPECT_FALSE(vb->next_of_type("presence", 3s)) << "the link came back";
    EXPECT_EQ(a.http("GET", "/__health__").status, 200);
}

// A peer that takes every TCP connection and never says a word: it reads
// what comes and notes when each connection opened, what it asked for and
// when the other side closed it.
class SilentPeer {
public:
    struct Conn {
        std::chrono::steady_clock::time_point opened;
        std::string received;
        std::optional<std::chrono::steady_clock::time_point> closed;
    };

    SilentPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("silent peer: cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentPeer() {
        done_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
        ::close(listener_);
    }

    uint16_t port() const { return port_; }

    /// The connections whose request asks for a WebSocket upgrade, in order.
    std::vector<Conn> handshakes() {
        std::lock_guard lk(mu_);
        std::vector<Conn> out;
        for (const auto& c : conns_)
            if (c.received.find("Upgrade: websocket") != std::string::npos) out.push_back(c);
        return out;
    }

private:
    void run() {
        while (!done_) {
            std::vector<pollfd> p{{listener_, POLLIN, 0}};
            {
                std::lock_guard lk(mu_);
                // A connection already closed is left out (a negative fd).
                for (size_t i = 0; i < fds_.size(); ++i) p.push_back({conns_[i].closed ? -1 : fds_[i], POLLIN, 0});
            }
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lk(mu_);
            if (p[0].revents & POLLIN) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    fds_.push_back(fd);
                    conns_.push_back({now, {}, std::nullopt});
                }
            }
            for (size_t i = 1; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Conn& c = conns_[i - 1];
                char buf[4096];
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n > 0) c.received.append(buf, static_cast<size_t>(n));
                else c.closed = now;
            }
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::vector<int> fds_;     // changed by run() only, under mu_
    std::vector<Conn> conns_;  // by the index of fds_, under mu_
    std::thread thread_;
};

TEST(ReliabilityFederation, SilentPeerTimesOutTheHandshakeAndTheLinkDialsAgain) {
    SilentPeer peer;
    DaemonProcess a;
    ASSERT_FALSE(a.banner().empty()) << a.stderr_text();
    auto va = join(a.port(), "/ws?name=alice");
    ASSERT_TRUE(va);
    ASSERT_TRUE(va->send_json({{"type", "merge_add"}, {"uri", "127.0.0.1:" + std::to_string(peer.port())}}));

    // The first handshake goes unanswered: the link gives it up after its
    // time-out, waits, and tries again.
    std::vector<SilentPeer::Conn> seen;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        seen = peer.handshakes();
        if (seen.size() >= 2) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(seen.size(), 2u) << "no second attempt";
    ASSERT_TRUE(seen[0].closed) << "the first attempt was never ended";
    const auto held = *seen[0].closed - seen[0].opened;
    EXPECT_GE(held, 9500ms);
    EXPECT_LE(held, 25s);
    EXPECT_GE(seen[1].opened - *seen[0].closed, 900ms) << "no back-off between attempts";
    EXPECT_EQ(a.http("GET", "/__health__").status, 200);
}

}  // namespace
}  // namespace rz
