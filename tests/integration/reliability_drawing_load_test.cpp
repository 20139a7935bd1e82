// What drawing can make the daemon hold and how newcomers to a large canvas
// cost the others, against the real binary: a source filling its own layer,
// record ids that grow sixfold when escaped, and newcomers that never read
// a large canvas. Another viewer's chat round trip is timed while the
// newcomers join.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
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
using test::kSlowdown;
using test::open_ws;
using test::rss_kb;
using test::WsTestClient;

constexpr size_t kMiB = size_t{1} << 20;
// A layer's bound as a newcomer's message carries it, with room for the
// message around the records.
constexpr size_t kLayerMessageMax = 64 * kMiB + 1024;

// The next frame of `c` that holds `text`, read within 20 s each; frames
// are not parsed, some being tens of MiB.
bool next_containing(WsTestClient& c, const std::string& text) {
    for (;;) {
        auto f = c.next_frame(20s);
        if (!f) return false;
        if (f->payload.find(text) != std::string::npos) return true;
    }
}

// Times chat round trips on its own connection, on a thread, until stopped.
class ChatTimer {
public:
    explicit ChatTimer(std::unique_ptr<WsTestClient> c) : c_(std::move(c)) {}
    ~ChatTimer() { stop(); }
    bool ok() const { return c_ != nullptr; }
    /// Waits for what was queued for it so far, then times until stop().
    void start() {
        worst_ = 0;
        running_ = true;
        if (!round_trip()) lost_ = true;
        thread_ = std::thread([this] { run(); });
    }
    /// Stops timing; the longest round trip since start(), or nothing when
    /// a line never came back.
    std::optional<Clock::duration> stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (lost_) return std::nullopt;
        return Clock::duration(worst_.load());
    }

private:
    std::optional<Clock::rep> round_trip() {
        const std::string text = "probe " + std::to_string(++seq_);
        const auto start = Clock::now();
        if (!c_->send_json({{"type", "chat"}, {"text", text}})) return std::nullopt;
        if (!next_containing(*c_, R"("text":")" + text + '"')) return std::nullopt;
        return (Clock::now() - start).count();
    }

    // Until stopped, and once at least.
    void run() {
        do {
            auto rt = round_trip();
            if (!rt) {
                lost_ = true;
                return;
            }
            if (*rt > worst_) worst_ = *rt;
            std::this_thread::sleep_for(5ms);
        } while (running_);
    }

    std::unique_ptr<WsTestClient> c_;
    std::thread thread_;
    int seq_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> lost_{false};
    std::atomic<Clock::rep> worst_{0};
};

std::string draw_text(const std::vector<std::pair<std::string, size_t>>& records) {
    std::string out = R"({"type":"draw","diff":{"added":{)";
    for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ',';
        out += to_text(Json(records[i].first)) + R"(:{"t":")" + std::string(records[i].second, 'x') + R"("})";
    }
    return out + "}}}";
}

// The "draw" refusing what it names, among the next messages of `c`.
std::optional<Json> refusal(WsTestClient& c) {
    // Parsing tens of MiB takes its time under a sanitizer on a busy machine.
    for (;;) {
        auto m = c.next_of_type("draw", 10s * kSlowdown);
        if (!m) return std::nullopt;
        if (m->value("reason", "") == "canvas_full") return m;
    }
}

// The largest "draw" a newcomer is sent in its initial state: what comes
// before the echo of a chat line it sends.
size_t largest_sync_draw(WsTestClient& c) {
    if (!c.send_json({{"type", "chat"}, {"text", "synced?"}})) return SIZE_MAX;
    size_t largest = 0;
    for (;;) {
        auto f = c.next_frame(20s);
        if (!f) return SIZE_MAX;
        if (f->payload.find(R"("type":"draw")") != std::string::npos) largest = std::max(largest, f->payload.size());
        if (f->payload.find(R"("text":"synced?")") != std::string::npos) return largest;
    }
}

struct Attack {
    const char* name;
    /// Fills the canvas through `attacker` (and checks what it is told);
    /// `d` is the daemon.
    std::function<void(DaemonProcess& d, WsTestClient& attacker)> fill;
    const char* attacker_target;
    /// Newcomers that join afterwards, and whether they read.
    int newcomers;
    bool newcomers_read;
    /// What the daemon may grow by, from before the attack to the end
    /// (newcomers still there), in MiB.
    long max_growth_mib;
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

class DrawingLoad : public ::testing::TestWithParam<Attack> {};

TEST_P(DrawingLoad, StaysBoundedAndNewcomersDoNotStallOthers) {
    const Attack& a = GetParam();
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    auto attacker = join(d.port(), a.attacker_target);
    ASSERT_TRUE(attacker);
    const long rss_before = rss_kb(d.pid());

    a.fill(d, *attacker);
    if (HasFailure()) return;
    // Its messages are handled in order: once its chat comes back, its
    // drawing is in.
    ASSERT_TRUE(attacker->send_json({{"type", "chat"}, {"text", "done"}}));
    for (;;) {
        auto m = attacker->next_of_type("chat", 20s);
        ASSERT_TRUE(m);
        if (m->value("text", "") == "done") break;
    }

    // Viewers can still draw on the host canvas.
    auto painter = join(d.port(), "/ws?vname=painter");
    auto watcher = join(d.port(), "/ws?vname=watcher");
    ASSERT_TRUE(painter && watcher);
    ASSERT_TRUE(painter->send_text(draw_text({{"small", 10}})));
    EXPECT_TRUE(next_containing(*watcher, R"("small":)"));

    ChatTimer chat(join(d.port(), "/ws?vname=chatter"));
    ASSERT_TRUE(chat.ok());
    std::vector<std::unique_ptr<WsTestClient>> newcomers;
    std::vector<Clock::duration> stalls;
    for (int i = 0; i < a.newcomers; ++i) {
        chat.start();
        if (a.newcomers_read) {
            auto c = join(d.port(), "/ws?vname=newcomer");
            ASSERT_TRUE(c);
            EXPECT_LE(largest_sync_draw(*c), kLayerMessageMax);
            newcomers.push_back(std::move(c));
        } else {
            auto c = open_ws(d.port(), "/ws?vname=slow", std::nullopt, nullptr, 4096);
            ASSERT_TRUE(c);
            newcomers.push_back(std::move(c));
            std::this_thread::sleep_for(300ms);
        }
        auto worst = chat.stop();
        ASSERT_TRUE(worst) << "a chat line was lost";
        stalls.push_back(*worst);
    }
    const auto worst = *std::max_element(stalls.begin(), stalls.end());
    const long rss_after = rss_kb(d.pid());
    std::printf("[ drawing  ] %s: rss %ld -> %ld kB, longest chat round trip while newcomers joined %lld ms\n", a.name,
                rss_before, rss_after,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
    EXPECT_LE(worst, 100ms * kSlowdown);
    if (kMeasureMemory) {
        EXPECT_LE(rss_after - rss_before, a.max_growth_mib * 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, DrawingLoad,
    ::testing::Values(
        // Three shapes of 30 MiB on a source's own layer: the third would
        // take it past 64 MiB and is refused, in the source's own ids.
        Attack{"source layer", [](DaemonProcess&, WsTestClient& src) {
                   for (int i = 0; i < 3; ++i) {
                       ASSERT_TRUE(src.send_text(draw_text({{"r" + std::to_string(i), 30 * kMiB}})));
                   }
                   auto no = refusal(src);
                   ASSERT_TRUE(no) << "not refused";
                   EXPECT_EQ(to_text((*no)["diff"]),
                             R"({"added":{},"removed":{"r2":{}},"updated":{}})");
               },
               "/ws?source=1&label=big", 2, true, 4 * 64},
        // Ids of 6 MiB of control characters, 36 MiB each as sent: the
        // second would pass the bound.
        Attack{"escaped ids", [](DaemonProcess&, WsTestClient& v) {
                   for (int i = 0; i < 3; ++i) {
                       ASSERT_TRUE(v.send_text(draw_text({{std::string(6 * kMiB, '\x01') + std::to_string(i), 1}})));
                   }
                   ASSERT_TRUE(refusal(v)) << "not refused";
               },
               "/ws?vname=painter0", 2, true, 4 * 64},
        // A 48 MiB canvas and 20 newcomers that never read it: one copy is
        // shared by all of them.
        Attack{"newcomers that never read", [](DaemonProcess&, WsTestClient& v) {
                   for (int b = 0; b < 6; ++b) {
                       std::vector<std::pair<std::string, size_t>> recs;
                       for (int i = 0; i < 8; ++i) recs.emplace_back("r" + std::to_string(b * 8 + i), kMiB - 64);
                       ASSERT_TRUE(v.send_text(draw_text(recs)));
                   }
               },
               "/ws?vname=painter0", 20, false, 3 * 48 + 64}),
    [](const ::testing::TestParamInfo<Attack>& i) {
        std::string n = i.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

}  // namespace
}  // namespace rz
