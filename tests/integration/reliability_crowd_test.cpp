// A crowd of viewers arriving all at once and leaving all at once, against
// the real daemon, while one more viewer times chat round trips: nobody
// else may wait long, every newcomer gets its welcome and then a list that
// holds it, and the lists end up exact.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/proc_stats.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::WsTestClient;
using Clock = std::chrono::steady_clock;

// Under a sanitizer each connection costs several times more; a smaller
// crowd there still checks every join and leave without the time-out.
constexpr int kCrowd = test::kSanitized ? 500 : 2000;
constexpr int kJoinThreads = 8;

bool is_presence(std::string_view payload) {
    return payload.starts_with(R"({"count":)") && payload.find(R"("type":"presence")") != std::string_view::npos;
}

long presence_count(std::string_view payload) { return std::atol(payload.data() + 9); }

// The ids a presence list holds.
std::set<std::string> presence_ids(std::string_view payload) {
    std::set<std::string> out;
    auto j = parse_json(payload);
    if (!j) return out;
    for (const auto& v : (*j)["viewers"]) out.insert(v["id"].get<std::string>());
    return out;
}

// A viewer that chats, waits for its message to come back and chats again,
// keeping the longest round trip and the latest presence it was sent.
class Chatter {
public:
    explicit Chatter(uint16_t port) : port_(port) {}
    ~Chatter() { stop(); }

    bool start() {
        if (!c_.connect(port_) || !c_.handshake(port_, "/ws?vname=chatter")) return false;
        auto w = c_.next_of_type("welcome");
        if (!w) return false;
        id_ = (*w)["you"]["id"].get<std::string>();
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    const std::string& id() const { return id_; }
    long count() const { return count_.load(); }
    std::string last_presence() {
        std::lock_guard lk(mu_);
        return presence_;
    }
    // The longest round trip since the last call (one still under way counts
    // for as long as it has lasted), and whether every message came back.
    double take_max_ms() {
        std::lock_guard lk(mu_);
        double m = max_ms_;
        if (out_since_) m = std::max(m, ms_since(*out_since_));
        max_ms_ = 0;
        return m;
    }
    bool all_back() const { return !lost_.load(); }

private:
    static double ms_since(Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    }
    void run() {
        for (int n = 0; running_; ++n) {
            const std::string text = "ping " + std::to_string(n);
            const auto t0 = Clock::now();
            {
                std::lock_guard lk(mu_);
                out_since_ = t0;
            }
            if (!c_.send_json({{"type", "chat"}, {"text", text}})) break;
            bool back = false;
            while (!back && Clock::now() - t0 < 60s) {
                auto f = c_.next_frame(1s);
                if (!f || f->type != WsFrame::Type::Text) continue;
                if (is_presence(f->payload)) {
                    count_ = presence_count(f->payload);
                    std::lock_guard lk(mu_);
                    presence_ = f->payload;
                } else if (f->payload.find(R"("text":")" + text + '"') != std::string::npos) {
                    back = true;
                }
            }
            {
                std::lock_guard lk(mu_);
                max_ms_ = std::max(max_ms_, ms_since(t0));
                out_since_.reset();
            }
            if (!back) {
                lost_ = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    uint16_t port_;
    WsTestClient c_;
    std::string id_;
    std::thread thread_;
    std::atomic<bool> running_{true};
    std::atomic<long> count_{0};
    std::atomic<bool> lost_{false};
    std::mutex mu_;
    std::string presence_;
    double max_ms_ = 0;
    std::optional<Clock::time_point> out_since_;
};

// Reads until a presence that lists `want` entries; its text, or "".
std::string presence_with(WsTestClient& c, long want, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        auto f = c.next_frame(1s);
        if (!f) {
            if (c.eof()) return {};
            continue;
        }
        if (f->type == WsFrame::Type::Text && is_presence(f->payload) && presence_count(f->payload) == want)
            return f->payload;
    }
    return {};
}

TEST(ReliabilityCrowd, ACrowdArrivingAndLeavingAtOnceStallsNobody) {
    // The crowd's sockets here and in the daemon, which inherits the limit.
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlim_t need = kCrowd + 512;
    if (rl.rlim_cur < need && rl.rlim_max >= need) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        ::getrlimit(RLIMIT_NOFILE, &rl);
    }
    ASSERT_GE(rl.rlim_cur, need) << "the crowd needs more descriptors than this process may have";

    // The crowd does not read while it waits; its sessions must not end for silence.
    DaemonProcess d({}, {{"KORVEL_HEARTBEAT_TIMEOUT", "600"}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    Chatter chatter(d.port());
    ASSERT_TRUE(chatter.start());
    std::this_thread::sleep_for(300ms);
    chatter.take_max_ms();

    // Arrival: a few threads open the crowd's connections as fast as the
    // daemon takes them; each newcomer's first messages are its welcome and
    // a list that holds it.
    std::vector<std::unique_ptr<WsTestClient>> crowd(kCrowd);
    std::vector<std::string> ids(kCrowd);
    std::atomic<int> failures{0};
    {
        std::vector<std::thread> joiners;
        for (int t = 0; t < kJoinThreads; ++t) {
            joiners.emplace_back([&, t] {
                for (int i = t; i < kCrowd; i += kJoinThreads) {
                    auto c = std::make_unique<WsTestClient>();
                    if (!c->connect(d.port()) || !c->handshake(d.port(), "/ws?vname=crowd")) {
                        ++failures;
                        continue;
                    }
                    crowd[i] = std::move(c);
                }
                for (int i = t; i < kCrowd; i += kJoinThreads) {
                    if (!crowd[i]) continue;
                    auto w = crowd[i]->next_json(30s);
                    auto p = crowd[i]->next_frame(30s);
                    if (!w || (*w)["type"] != "welcome" || !p || !is_presence(p->payload)) {
                        ++failures;
                        continue;
                    }
                    ids[i] = (*w)["you"]["id"].get<std::string>();
                    if (!presence_ids(p->payload).count(ids[i])) ++failures;
                }
            });
        }
        for (auto& j : joiners) j.join();
    }
    ASSERT_EQ(failures.load(), 0) << "newcomers without a welcome followed by a list holding them";

    // Everyone ends up with the exact list: the chatter, and a sample of
    // the crowd that reads on.
    std::set<std::string> everyone(ids.begin(), ids.end());
    everyone.insert(chatter.id());
    const auto joined_at = Clock::now();
    while (chatter.count() != kCrowd + 1 && Clock::now() - joined_at < 60s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(presence_ids(chatter.last_presence()), everyone);
    for (int i = 0; i < kCrowd; i += 200) {
        std::string last = presence_with(*crowd[i], kCrowd + 1, 60s);
        EXPECT_EQ(presence_ids(last), everyone) << i;
    }
    const double join_max_ms = chatter.take_max_ms();

    // Departure: every connection closes at once.
    crowd.clear();
    const auto left_at = Clock::now();
    while (chatter.count() != 1 && Clock::now() - left_at < 60s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(presence_ids(chatter.last_presence()), std::set<std::string>{chatter.id()});
    std::this_thread::sleep_for(200ms);
    const double leave_max_ms = chatter.take_max_ms();
    chatter.stop();

    std::printf("[ crowd    ] %d viewers: longest chat round trip %.1f ms while they arrived, %.1f ms while they left\n",
                kCrowd, join_max_ms, leave_max_ms);
    EXPECT_TRUE(chatter.all_back());
    // Generous: the figures themselves come from bench/ (loadgen --mode churn).
    EXPECT_LT(join_max_ms, 3000.0 * test::kSlowdown);
    EXPECT_LT(leave_max_ms, 3000.0 * test::kSlowdown);
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

}  // namespace
}  // namespace rz
