// Slow and hostile clients against the real daemon: a viewer that never
// reads, requests whose header trickles in or never ends, bodies and
// WebSocket frames announced far over the limits.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/proc_stats.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::binary_frame;
using test::DaemonProcess;
using test::join;
using test::open_ws;
using test::WsTestClient;
using test::fd_targets;
using test::open_sockets;
using test::kMeasureMemory;
using test::rss_kb;

// True when the peer ended the connection (EOF or reset) within the
// connection's receive time-out.
bool ended_by_peer(test::Connection& c) {
    char buf[256];
    for (;;) {
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

TEST(ReliabilityHostile, ViewerThatNeverReadsNeitherStallsOthersNorGrowsTheDaemon) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();

    // The slow viewer: a tiny receive buffer and not a single read.
    auto slow = open_ws(d.port(), "/ws?name=slow", std::nullopt, nullptr, 4096);
    ASSERT_TRUE(slow);
    auto fast = join(d, "/ws?name=fast");
    ASSERT_TRUE(fast);
    auto src = join(d, "/ws?source=1&label=cam");
    ASSERT_TRUE(src);
    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "p"}, {"kind", "plot"}, {"x", 0}, {"y", 0}}));
    ASSERT_TRUE(fast->next_of_type("register"));

    const long rss_before = rss_kb(d.pid());
    ASSERT_GT(rss_before, 0);

    // 256 MiB of stream frames and a stream of updates: everything the slow
    // viewer is sent would stay queued for it without coalescing.
    constexpr int kFrames = 2048;
    const std::string payload(128 * 1024, '\x42');
    std::atomic<bool> sending{true};
    std::atomic<long> rss_peak{rss_before};
    std::thread sampler([&] {
        while (sending) {
            long r = rss_kb(d.pid());
            if (r > rss_peak) rss_peak = r;
            std::this_thread::sleep_for(20ms);
        }
    });
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            if (!src->send_binary(binary_frame(1, "cam", payload))) break;
            if (!src->send_json({{"type", "update"}, {"id", "p"}, {"payload", {{"n", i}}}})) break;
        }
    });

    // The fast viewer keeps receiving throughout and sees the last value.
    int frames_seen = 0;
    bool last_update_seen = false;
    while (!last_update_seen) {
        auto f = fast->next_frame(30s);
        if (!f) break;
        if (f->type == WsFrame::Type::Binary) ++frames_seen;
        if (f->type != WsFrame::Type::Text) continue;
        auto j = parse_json(f->payload);
        if (j && (*j)["type"] == "update" && (*j)["payload"]["n"] == kFrames - 1) last_update_seen = true;
    }
    sender.join();
    sending = false;
    sampler.join();

    EXPECT_TRUE(last_update_seen);
    EXPECT_GT(frames_seen, 0);
    // The slow viewer holds at most a coalesced queue and one writer batch.
    if (kMeasureMemory) {
        EXPECT_LT(rss_peak - rss_before, 96 * 1024) << "peak " << rss_peak << " kB, before " << rss_before << " kB";
    }
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

// A crowd that never reads while chat flows leaves tens of megabytes
// queued for it; once the crowd has gone the daemon must not keep holding
// that memory.
// Not in a sanitized build: resident memory is no measure there.
#if !defined(RZ_SANITIZED)
TEST(ReliabilityHostile, MemoryOfADepartedCrowdIsGivenBack) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    // One viewer in and out first: code and buffers touched once stay.
    join(d, "/ws?name=first").reset();
    std::this_thread::sleep_for(300ms);
    const long rss_before = rss_kb(d.pid());

    constexpr int kCrowd = 800;
    std::vector<std::unique_ptr<WsTestClient>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        auto c = std::make_unique<WsTestClient>();
        ASSERT_TRUE(c->connect(d.port(), 4096) && c->handshake(d.port(), "/ws"));
        crowd.push_back(std::move(c));
    }
    // Messages of 512 KiB: the kernel's buffers soon fill, and the rest
    // stays queued for the crowd (the chat history keeps at most 1 MiB).
    {
        auto chatter = join(d, "/ws?name=chatter");
        ASSERT_TRUE(chatter);
        constexpr int kChats = 64;
        for (int i = 0; i < kChats; ++i) {
            std::string text(512 * 1024, 'a' + i % 26);
            ASSERT_TRUE(chatter->send_json({{"type", "chat"}, {"text", text}}));
            auto echo = chatter->next_of_type("chat", 10s);
            ASSERT_TRUE(echo && (*echo)["text"] == text) << i;
        }
    }
    std::this_thread::sleep_for(500ms);
    const long rss_loaded = rss_kb(d.pid());
    ASSERT_GT(rss_loaded - rss_before, 16 * 1024) << "the crowd did not load the daemon";

    crowd.clear();
    // The crowd's sessions end as their sockets close; an observer that
    // finds itself alone comes last.
    bool alone = false;
    for (int attempt = 0; attempt < 50 && !alone; ++attempt) {
        // While hundreds of sessions wind down the daemon may be slow to
        // answer; a refused or slow handshake is just another attempt.
        auto c = std::make_unique<WsTestClient>();
        if (c->connect(d.port()) && c->handshake(d.port(), "/ws")) {
            auto p = c->next_of_type("presence");
            alone = p && (*p)["count"] == 1;
        }
        c.reset();
        if (!alone) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(alone);
    // The memory goes back once the daemon has been quiet for a moment.
    long rss_after = rss_kb(d.pid());
    for (int i = 0; i < 50 && rss_after - rss_before >= (rss_loaded - rss_before) / 4; ++i) {
        std::this_thread::sleep_for(100ms);
        rss_after = rss_kb(d.pid());
    }
    EXPECT_LT(rss_after - rss_before, (rss_loaded - rss_before) / 4)
        << "before " << rss_before << " kB, loaded " << rss_loaded << " kB, after " << rss_after << " kB";
}
#endif

// Both kinds of stalled request end at the header time-out: one whose
// header trickles in a byte at a time for ever, one that stops half-way.
TEST(ReliabilityHostile, TricklingAndStalledRequestsAreClosedByTheTimeOuts) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const int fds_before = open_sockets(d.pid());

    constexpr int kStalled = 20;
    std::vector<std::unique_ptr<test::Connection>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<test::Connection>(d.port(), 50));
        ASSERT_TRUE(stalled.back()->ok());
        // Half of them stall in the header, half in the body, which has a
        // time-out of its own once the header is in.
        ASSERT_TRUE(stalled.back()->send_all(
            i % 2 ? "GET /__health__ HTTP/1.1\r\nHost: 127."
                  : "POST /__auth__ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\npassword="));
    }
    test::Connection trickle(d.port(), 1);
    ASSERT_TRUE(trickle.ok());
    const std::string endless = "GET /__health__ HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a');
    auto start = std::chrono::steady_clock::now();
    bool trickle_closed = false;
    size_t sent = 0;
    while (std::chrono::steady_clock::now() - start < 60s) {
        if (!trickle.send_all(std::string_view(endless).substr(sent % endless.size(), 1))) {
            trickle_closed = true;
            break;
        }
        ++sent;
        // SO_RCVTIMEO of 1 s: a second per byte, and the close is seen here.
        char c;
        ssize_t n = ::recv(trickle.fd(), &c, 1, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            trickle_closed = true;
            break;
        }
    }
    auto trickle_lasted = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(trickle_closed) << "still open after " << sent << " bytes";
    // Bytes kept arriving, so only a deadline from the start can have ended it.
    EXPECT_GE(trickle_lasted, 25s);
    EXPECT_GE(sent, 20u);

    for (auto& c : stalled) EXPECT_TRUE(ended_by_peer(*c));
    stalled.clear();
    // Every stalled connection's socket is gone from the daemon.
    int fds_after = -1;
    for (int i = 0; i < 50; ++i) {
        fds_after = open_sockets(d.pid());
        if (fds_after <= fds_before) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(fds_after, fds_before) << fd_targets(d.pid());
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

TEST(ReliabilityHostile, BodyAnnouncedOverTheLimitIsRefusedWithoutBeingBuffered) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const long rss_before = rss_kb(d.pid());

    struct Case {
        const char* target;
    };
    for (const Case& c : {Case{"/__upload__/tok?name=big.bin"}, Case{"/__auth__"}}) {
        SCOPED_TRACE(c.target);
        test::Connection conn(d.port());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.send_all(std::string("POST ") + c.target +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/octet-stream\r\n"
                                  "Content-Length: 600000000\r\n\r\n"));
        // A few megabytes of the body; the daemon may stop reading at any time.
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 4; ++i)
            if (!conn.send_all(chunk)) break;
        auto r = conn.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
    if (kMeasureMemory) {
        EXPECT_LT(rss_kb(d.pid()) - rss_before, 32 * 1024);
    }
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

TEST(ReliabilityHostile, EndlessHeaderBlockIsRefusedWithoutBeingBuffered) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const long rss_before = rss_kb(d.pid());
    test::Connection conn(d.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send_all("GET /__health__ HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // Header lines without end; the daemon may stop reading at any time.
    const std::string line = "X-Filler: " + std::string(1000, 'h') + "\r\n";
    for (int i = 0; i < 2 * 1024; ++i)
        if (!conn.send_all(line)) break;
    auto r = conn.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    if (kMeasureMemory) {
        EXPECT_LT(rss_kb(d.pid()) - rss_before, 32 * 1024);
    }
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

// A frame header is 2 bytes, then a 64-bit length when the 7-bit one is 127,
// then the mask key.
std::string frame_header(uint8_t opcode, uint64_t length) {
    std::string h;
    h.push_back(static_cast<char>(0x80 | opcode));
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    h.append("\x01\x02\x03\x04", 4);
    return h;
}

TEST(ReliabilityHostile, WebSocketFrameAnnouncedOverTheLimitEndsTheConnectionWithoutAllocating) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    auto watcher = join(d, "/ws?name=watcher");
    ASSERT_TRUE(watcher);
    const long rss_before = rss_kb(d.pid());

    struct Case {
        const char* what;
        uint8_t opcode;
        uint64_t length;
    };
    const Case cases[] = {
        {"binary, one byte over 256 MiB", 0x2, 268'435'457ull},
        {"text, 1 TiB", 0x1, 1ull << 40},
        {"binary, the largest valid length", 0x2, 0x7fff'ffff'ffff'ffffull},
        {"binary, the most significant bit set", 0x2, 0x8000'0000'0000'0000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* target : {"/ws?name=big", "/ws?source=1&label=big"}) {
            SCOPED_TRACE(target);
            auto ws = join(d, target);
            ASSERT_TRUE(ws);
            ASSERT_TRUE(ws->send_raw(frame_header(c.opcode, c.length) + std::string(64 * 1024, 'z')));
            EXPECT_TRUE(ws->wait_disconnect(10s));
        }
    }
    // The others are unaffected, and nothing near the announced sizes was taken.
    EXPECT_TRUE(watcher->send_ping("still here"));
    bool pong = false;
    while (auto f = watcher->next_frame(5s)) {
        if (f->type == WsFrame::Type::Pong) {
            pong = f->payload == "still here";
            break;
        }
    }
    EXPECT_TRUE(pong);
    if (kMeasureMemory) {
        EXPECT_LT(rss_kb(d.pid()) - rss_before, 32 * 1024);
    }
}

}  // namespace
}  // namespace rz
