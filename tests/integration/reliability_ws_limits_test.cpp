// What one WebSocket connection can make the daemon hold, against the real
// binary: lengths that headers announce, a viewer that never reads, and a
// message that trickles in. Another client's chat round trip is measured
// while each attack runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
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
using Clock = std::chrono::steady_clock;
using test::DaemonProcess;
using test::join;
using test::open_ws;
using test::kMeasureMemory;
using test::rss_kb;
using test::WsTestClient;

constexpr uint64_t k256MiB = uint64_t{256} << 20;
constexpr long kMiB = 1024;  // in the kB of rss_kb

// A masked frame header in the 64-bit length form; `first` holds FIN and
// the opcode.
std::string frame_header(uint8_t first, uint64_t length) {
    std::string h;
    h.push_back(static_cast<char>(first));
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    h.append("\x01\x02\x03\x04", 4);
    return h;
}

std::string fragment(WsOpcode op, std::string_view payload) {
    return encode_ws_frame(op, payload, WsRole::Client, false);
}

// The status of a close frame's payload, 0 when it has none.
int close_status(const WsFrame& f) {
    if (f.payload.size() < 2) return 0;
    return static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1]);
}

// A viewer that measures chat round trips: it sends a line and reads until
// that line comes back, noting the presence lists that pass by.
class ChatProbe {
public:
    explicit ChatProbe(std::unique_ptr<WsTestClient> c) : c_(std::move(c)) {}
    bool ok() const { return c_ != nullptr; }

    /// The round trip of one line of about `size` bytes; nothing when it
    /// did not come back within `timeout`.
    std::optional<Clock::duration> round_trip(size_t size = 0, std::chrono::milliseconds timeout = 20s) {
        std::string text = "probe " + std::to_string(++seq_) + " ";
        text.append(size > text.size() ? size - text.size() : 0, '.');
        auto start = Clock::now();
        if (!c_->send_json({{"type", "chat"}, {"text", text}})) return std::nullopt;
        auto deadline = start + timeout;
        while (Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto j = c_->next_json(std::max(left, 1ms));
            if (!j) return std::nullopt;
            const std::string* type = get_string(*j, "type");
            if (!type) continue;
            if (*type == "presence" && (*j)["count"].is_number()) presence_count_ = (*j)["count"].get<int>();
            const std::string* line = get_string(*j, "text");
            if (*type == "chat" && line && *line == text) {
                auto rt = Clock::now() - start;
                worst_ = std::max(worst_, rt);
                return rt;
            }
        }
        return std::nullopt;
    }

    /// Reads for `d`, noting presence.
    void listen(std::chrono::milliseconds d) {
        auto deadline = Clock::now() + d;
        while (Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto j = c_->next_json(std::max(left, 1ms));
            if (!j) continue;
            const std::string* type = get_string(*j, "type");
            if (type && *type == "presence" && (*j)["count"].is_number())
                presence_count_ = (*j)["count"].get<int>();
        }
    }

    std::optional<int> presence_count() const { return presence_count_; }
    long worst_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(worst_).count(); }

private:
    std::unique_ptr<WsTestClient> c_;
    int seq_ = 0;
    std::optional<int> presence_count_;
    Clock::duration worst_{};
};

// Resident memory once it has stopped falling (freed pages go back to the
// system within about a second), polled for at most `limit`.
long settled_rss(pid_t pid, long below, std::chrono::seconds limit = 10s) {
    auto until = Clock::now() + limit;
    long r = rss_kb(pid);
    while (r >= below && Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        r = rss_kb(pid);
    }
    return r;
}

// Frame and message lengths come from headers that anyone can write; what
// the daemon takes for them must follow the bytes that really arrive. Eight
// headers of 256 MiB each used to cost 2 GiB at once.
TEST(ReliabilityWsLimits, AnnouncedLengthsCostOnlyTheBytesThatCame) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    ChatProbe probe(join(d, "/ws?vname=probe"));
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.round_trip());
    std::this_thread::sleep_for(300ms);
    const long rss_before = rss_kb(d.pid());
    ASSERT_GT(rss_before, 0);

    struct Attack {
        const char* what;
        const char* target;
        std::string bytes;
    };
    const std::string ten(10, 'z');
    const Attack attacks[] = {
        {"binary frame from a viewer", "/ws?vname=a", frame_header(0x82, k256MiB) + ten},
        {"text frame from a source", "/ws?source=1&label=a", frame_header(0x81, k256MiB) + ten},
        {"first fragment", "/ws?vname=b", frame_header(0x02, k256MiB) + ten},
        {"continuation after a short fragment", "/ws?vname=c",
         fragment(WsOpcode::Binary, "x") + frame_header(0x80, k256MiB - 1) + ten},
    };
    std::vector<std::unique_ptr<WsTestClient>> open;
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.what);
        for (int i = 0; i < 2; ++i) {
            auto c = join(d, a.target);
            ASSERT_TRUE(c);
            ASSERT_TRUE(c->send_raw(a.bytes));
            open.push_back(std::move(c));
        }
    }
    // The daemon has read every header and waits for the rest.
    std::this_thread::sleep_for(1s);
    auto rt = probe.round_trip();
    ASSERT_TRUE(rt);
    EXPECT_LT(*rt, 5s);
    const long rss_attack = rss_kb(d.pid());
    std::printf("8 headers of 256 MiB: rss %ld -> %ld kB, chat round trip %lld ms\n", rss_before,
                rss_attack, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*rt).count()));
    if (kMeasureMemory) {
        EXPECT_LT(rss_attack - rss_before, 32 * kMiB)
            << "before " << rss_before << " kB, with 8 headers of 256 MiB " << rss_attack << " kB";
    }
    open.clear();

    // A large message that really comes is read whole, and its memory goes
    // back once it has been handed over, while the connection stays.
    auto big = join(d, "/ws?vname=big");
    ASSERT_TRUE(big);
    ASSERT_TRUE(big->send_text(std::string(64u << 20, 'a')));  // not JSON: read, then dropped
    ASSERT_TRUE(big->send_ping("after"));
    bool pong = false;
    while (auto f = big->next_frame(60s)) {
        if (f->type == WsFrame::Type::Pong) {
            pong = f->payload == "after";
            break;
        }
    }
    EXPECT_TRUE(pong);
    if (kMeasureMemory) {
        const long rss_after = settled_rss(d.pid(), rss_before + 32 * kMiB);
        EXPECT_LT(rss_after - rss_before, 32 * kMiB)
            << "before " << rss_before << " kB, after a 64 MiB message " << rss_after << " kB";
    }
    EXPECT_TRUE(probe.round_trip());
}

// A viewer that pings but never reads, while chat flows: once more than
// 64 MiB wait for it behind what its writer is writing, it is closed with
// 1008 and its queue freed; the others go on as before.
TEST(ReliabilityWsLimits, ViewerThatNeverReadsIsClosedOncePastItsShare) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    ChatProbe probe(join(d, "/ws?vname=probe"));
    ASSERT_TRUE(probe.ok());
    auto slow = open_ws(d.port(), "/ws?vname=slow");
    ASSERT_TRUE(slow);
    auto chatter = join(d, "/ws?vname=chatter");
    ASSERT_TRUE(chatter);
    ASSERT_TRUE(probe.round_trip());
    for (int i = 0; i < 50 && probe.presence_count() != 3; ++i) probe.listen(100ms);
    ASSERT_EQ(probe.presence_count(), 3);
    std::this_thread::sleep_for(300ms);
    const long rss_before = rss_kb(d.pid());

    std::atomic<bool> running{true};
    std::atomic<long> rss_peak{rss_before};
    std::thread pinger([&] {
        while (running) {
            slow->send_ping("awake");
            std::this_thread::sleep_for(500ms);
        }
    });
    std::thread sampler([&] {
        while (running) {
            rss_peak = std::max(rss_peak.load(), rss_kb(d.pid()));
            std::this_thread::sleep_for(20ms);
        }
    });

    // 192 MiB of chat in lines of 256 KiB, three times the slow viewer's
    // share, sent as fast as the chatter gets its own lines back (at most 16
    // on the way), so that the slow viewer's window is not shut for long
    // before its share is reached.
    constexpr size_t kLine = 256 * 1024;
    constexpr int kLines = 768;
    std::atomic<int> echoed{0};
    std::atomic<int> gone_at{-1};  // lines echoed when the slow viewer left the list
    std::thread chatter_reader([&] {
        while (echoed < kLines) {
            auto j = chatter->next_json(20s);
            if (!j) break;
            const std::string* type = get_string(*j, "type");
            if (!type) continue;
            const std::string* text = get_string(*j, "text");
            if (*type == "chat" && text && text->size() >= kLine) ++echoed;  // its own lines
            if (*type == "presence" && (*j)["count"] == 2 && gone_at < 0) gone_at = echoed.load();
        }
    });
    std::thread chatter_sender([&] {
        const std::string pad(kLine, '.');
        for (int i = 0; i < kLines; ++i) {
            while (i - echoed >= 16 && running) std::this_thread::sleep_for(1ms);
            if (!chatter->send_json({{"type", "chat"}, {"text", std::to_string(i) + pad}})) break;
        }
    });

    // The slow viewer's socket is read as soon as it has left the list:
    // what was in flight, then the close frame.
    int close_code = -1;
    bool closed = false;
    std::thread drainer([&] {
        while (gone_at < 0 && echoed < kLines && running) std::this_thread::sleep_for(2ms);
        if (gone_at < 0) return;
        while (auto f = slow->next_frame(10s)) {
            if (f->type == WsFrame::Type::Close) {
                close_code = close_status(*f);
                break;
            }
        }
        closed = slow->wait_disconnect(10s);
    });

    // Meanwhile the probe's round trips, each behind the chat queued for it.
    std::vector<long> trips_ms;
    const auto until = Clock::now() + 120s;
    while (echoed < kLines && Clock::now() < until) {
        auto rt = probe.round_trip();
        if (!rt) break;
        trips_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*rt).count());
        std::this_thread::sleep_for(5ms);
    }
    chatter_sender.join();
    chatter_reader.join();
    running = false;
    drainer.join();
    pinger.join();
    sampler.join();
    ASSERT_FALSE(trips_ms.empty());
    std::sort(trips_ms.begin(), trips_ms.end());
    const long worst = trips_ms.back();
    std::printf("never-reading viewer: gone after %d MiB of chat, rss %ld kB, peak %ld kB, now %ld kB, "
                "%zu round trips, median %ld ms, worst %ld ms\n",
                gone_at.load() / 4, rss_before, rss_peak.load(), rss_kb(d.pid()), trips_ms.size(),
                trips_ms[trips_ms.size() / 2], worst);

    EXPECT_EQ(echoed, kLines);
    EXPECT_GE(gone_at, 0) << "the slow viewer is still listed";
    // Echoed lines lag what the slow viewer was sent by at most 16.
    EXPECT_GE(gone_at + 16, 64 * 4);
    EXPECT_LT(gone_at, 96 * 4);
    EXPECT_TRUE(closed);
    EXPECT_EQ(close_code, 1008);
    EXPECT_LT(worst, 5000 * test::kSlowdown);
    if (kMeasureMemory) {
        EXPECT_LT(rss_peak - rss_before, 144 * kMiB)
            << "before " << rss_before << " kB, peak " << rss_peak << " kB";
        const long rss_after = settled_rss(d.pid(), rss_before + 32 * kMiB);
        EXPECT_LT(rss_after - rss_before, 32 * kMiB)
            << "before " << rss_before << " kB, peak " << rss_peak << " kB, after " << rss_after << " kB";
    }
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

// A message still incomplete 30 s after its first byte must have averaged
// 4 KiB/s since that byte. The idle time-out is set far off here, so only
// that pace can end these connections.
TEST(ReliabilityWsLimits, MessageThatFallsBehindThePaceEndsItsConnection) {
    DaemonProcess d({}, {{"KORVEL_HEARTBEAT_TIMEOUT", "300"}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    ChatProbe probe(join(d, "/ws?vname=probe"));
    ASSERT_TRUE(probe.ok());
    const long rss_before = rss_kb(d.pid());

    struct Trickle {
        const char* what;
        const char* target;
        std::string first;  // sent at once
        std::string tick;   // then every 2 s
    };
    const std::vector<Trickle> trickles = {
        {"text fragments of a byte from a viewer", "/ws?vname=t1", fragment(WsOpcode::Text, "{"),
         fragment(WsOpcode::Continuation, " ")},
        {"binary fragments and pings from a source", "/ws?source=1&label=t2",
         fragment(WsOpcode::Binary, std::string(1024, 'b')),
         encode_ws_frame(WsOpcode::Ping, "p", WsRole::Client) + fragment(WsOpcode::Continuation, "b")},
        {"one frame of 256 MiB, a byte at a time", "/ws?vname=t3", frame_header(0x82, k256MiB), "x"},
    };
    struct Outcome {
        int close_code = -1;
        bool ended = false;
        Clock::duration lasted{};
    };
    std::vector<Outcome> outcomes(trickles.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < trickles.size(); ++i) {
        threads.emplace_back([&, i] {
            const Trickle& t = trickles[i];
            Outcome& out = outcomes[i];
            auto c = join(d, t.target);
            if (!c) return;
            auto start = Clock::now();
            if (!c->send_raw(t.first)) return;
            while (Clock::now() - start < 75s && !out.ended) {
                auto tick_end = Clock::now() + 2s;
                while (!out.ended && Clock::now() < tick_end) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tick_end - Clock::now());
                    auto f = c->next_frame(std::max(left, 1ms));
                    if (f && f->type == WsFrame::Type::Close) {
                        out.close_code = close_status(*f);
                        out.ended = true;
                    } else if (!f && c->eof()) {
                        out.ended = true;
                    }
                }
                if (!out.ended && !c->send_raw(t.tick)) out.ended = true;
            }
            out.lasted = Clock::now() - start;
        });
    }

    // A message that keeps the pace is delivered: a chat line of 320 KiB
    // in fragments of 8 KiB a second, 40 s in all.
    std::optional<size_t> steady_length;
    threads.emplace_back([&] {
        auto c = join(d, "/ws?vname=steady");
        if (!c) return;
        std::string msg = to_text(Json{{"type", "chat"}, {"text", std::string(320 * 1024, 's')}});
        const size_t kPiece = 8 * 1024;
        for (size_t at = 0; at < msg.size(); at += kPiece) {
            bool last = at + kPiece >= msg.size();
            auto op = at == 0 ? WsOpcode::Text : WsOpcode::Continuation;
            if (!c->send_raw(encode_ws_frame(op, std::string_view(msg).substr(at, kPiece), WsRole::Client, last)))
                return;
            if (!last) std::this_thread::sleep_for(1s);
        }
        while (auto j = c->next_of_type("chat", 20s)) {
            const std::string* text = get_string(*j, "text");
            if (text && text->size() > 1000) {
                steady_length = text->size();
                break;
            }
        }
    });

    // Meanwhile the others are served, and the trickles cost nothing.
    std::this_thread::sleep_for(10s);
    auto rt = probe.round_trip();
    EXPECT_TRUE(rt);
    std::printf("trickles at 10 s: rss %ld -> %ld kB, chat round trip %lld ms\n", rss_before, rss_kb(d.pid()),
                rt ? static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*rt).count()) : -1LL);
    if (kMeasureMemory) {
        EXPECT_LT(rss_kb(d.pid()) - rss_before, 32 * kMiB);
    }
    for (auto& t : threads) t.join();

    for (size_t i = 0; i < trickles.size(); ++i) {
        SCOPED_TRACE(trickles[i].what);
        const Outcome& o = outcomes[i];
        std::printf("%s: ended %d, status %d, after %lld ms\n", trickles[i].what, o.ended, o.close_code,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(o.lasted).count()));
        EXPECT_TRUE(o.ended);
        EXPECT_EQ(o.close_code, 1008);
        // Not before the 30 s of grace, and not long after.
        EXPECT_GE(o.lasted, 30s);
        EXPECT_LT(o.lasted, 60s);
    }
    EXPECT_EQ(steady_length, 320u * 1024);
    EXPECT_TRUE(probe.round_trip());
}

}  // namespace
}  // namespace rz
