// Floods of connections against the real daemon, its descriptor limit
// lowered: unfinished requests by the thousand, a descriptor table filled
// with sessions, bodies that trickle, and bodies announced far larger than
// what is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "support/daemon_process.hpp"
#include "support/proc_stats.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Connection;
using test::DaemonProcess;
using test::WsTestClient;

// True when the peer has closed the connection (EOF or reset); reads and
// drops what came. Does not wait.
bool closed_now(const Connection& c) {
    char buf[512];
    for (;;) {
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// One request on a fresh connection: its status (0 when no reply came
// within `limit`) and how long it took.
std::pair<int, Clock::duration> timed(uint16_t port, const std::string& text, int limit_seconds = 5) {
    auto start = Clock::now();
    Connection c(port, limit_seconds);
    if (!c.ok() || !c.send_all(text)) return {0, Clock::now() - start};
    auto r = c.read_reply();
    return {r ? r->status : 0, Clock::now() - start};
}

const std::string kHealth = "GET /__health__ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string login_text(const std::string& password) {
    return test::request_text("POST", "/__auth__", {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "password=" + password);
}

TEST(ConnectionFlood, TricklingLoginsDoNotLockOthersOut) {
    // 256 descriptors: a quarter of them for unfinished requests.
    DaemonProcess d({"--password", "pw"}, {}, DaemonProcess::default_binary(), 256);
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();

    // Logins whose body never comes, opened as fast as they connect: ten
    // times what the daemon can hold, and more all the time the probes run.
    const std::string head =
        "POST /__auth__ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 65536\r\n\r\npassword=";
    std::vector<std::unique_ptr<Connection>> flood;
    auto open_one = [&] {
        auto c = std::make_unique<Connection>(d.port(), 1);
        if (c->ok() && c->send_all(head)) flood.push_back(std::move(c));
    };
    for (int i = 0; i < 2500; ++i) open_one();
    ASSERT_GT(flood.size(), 2000u);
    // The probes begin once the daemon has worked through that burst, i.e.
    // shed all of it but the newest quarter of 256. A request that comes
    // while thousands before it are still being taken in waits behind them,
    // and on a busy enough machine it is shed with them: the newest quarter
    // is all that is kept. What must hold is that the flood which goes on
    // afterwards locks nobody out.
    auto still_open = [&] {
        size_t n = 0;
        for (auto& c : flood) n += !closed_now(*c);
        return n;
    };
    size_t open_after_burst = still_open();
    for (auto until = Clock::now() + 30s; open_after_burst > 64 && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        open_after_burst = still_open();
    }
    ASSERT_LE(open_after_burst, 64u) << "the burst was never worked through";

    std::atomic<bool> probing{true};
    std::atomic<int> opened_meanwhile{0};
    std::thread attacker([&] {
        while (probing) {
            open_one();
            ++opened_meanwhile;
            // A probe is shed only once a quarter of 256 came after it
            // before its request was read; under a sanitizer the daemon
            // reads it several times more slowly, so the flood is paced so.
            std::this_thread::sleep_for(2ms * test::kSlowdown);
        }
    });
    Clock::duration slowest{};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto [health, health_took] = timed(d.port(), kHealth);
        EXPECT_EQ(health, 200);
        auto [login, login_took] = timed(d.port(), login_text("pw"));
        EXPECT_EQ(login, 303);
        slowest = std::max({slowest, health_took, login_took});
        std::this_thread::sleep_for(200ms);
    }
    probing = false;
    attacker.join();
    EXPECT_LT(slowest, 5s);
    EXPECT_GT(opened_meanwhile.load(), 100 / test::kSlowdown);
    // A quarter of 256 for unfinished requests, and a few for the rest.
    EXPECT_LT(test::open_sockets(d.pid()), 128);

    // The oldest were shed to make room, no more than that: the newest
    // quarter-of-256 wait on, but for the few shed for the probes' own
    // connections while they stayed open.
    std::this_thread::sleep_for(300ms);  // the last ones shed are closed
    size_t waiting = 0;
    for (auto& c : flood) waiting += !closed_now(*c);
    EXPECT_LE(waiting, 64u);
    EXPECT_GE(waiting, 40u);
}

// Not in a sanitized build: the sanitizers' runtime needs descriptors of its
// own (it probes memory through a pipe) and aborts the daemon once the table
// is full.
#if !defined(RZ_SANITIZED)
TEST(ConnectionFlood, FullDescriptorTableNeitherHangsNorStopsTheListener) {
    DaemonProcess d({}, {}, DaemonProcess::default_binary(), 128);
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();

    // Two requests that never finish their header...
    std::vector<std::unique_ptr<Connection>> unfinished;
    for (int i = 0; i < 2; ++i) {
        unfinished.push_back(std::make_unique<Connection>(d.port(), 2));
        ASSERT_TRUE(unfinished.back()->send_all("GET /__health__ HTTP/1.1\r\nHost: 127."));
    }
    std::this_thread::sleep_for(200ms);
    // ...then sessions (the first a source) until the daemon refuses one,
    // at once: sessions stop short of the table, keeping a reserve for the
    // front door.
    std::vector<std::unique_ptr<WsTestClient>> sessions;
    bool refused = false;
    Clock::duration refusal_took{};
    while (sessions.size() < 200) {
        auto start = Clock::now();
        auto c = std::make_unique<WsTestClient>();
        if (!c->connect(d.port()) ||
            !c->handshake(d.port(), sessions.empty() ? "/ws?source=1&label=s" : "/ws?vname=filler")) {
            refused = true;
            refusal_took = Clock::now() - start;
            break;
        }
        sessions.push_back(std::move(c));
    }
    ASSERT_TRUE(refused) << "sessions were never refused";
    EXPECT_LT(refusal_took, 3s);
    // Requests that wait in their handler (downloads the source never
    // answers, for 15 s) take the rest: the two unfinished requests give
    // way for two of them, and the next is closed at once.
    std::vector<std::unique_ptr<Connection>> downloads;
    bool table_full = false;
    while (downloads.size() < 100 && !table_full) {
        auto c = std::make_unique<Connection>(d.port(), 2);
        if (!c->ok() || !c->send_all("GET /__download__/f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
            table_full = true;
            break;
        }
        std::this_thread::sleep_for(30ms);
        if (closed_now(*c)) table_full = true;
        else downloads.push_back(std::move(c));
    }
    ASSERT_TRUE(table_full) << "the table never filled";
    for (auto& c : unfinished) EXPECT_TRUE(closed_now(*c));

    // While the table stays full, newcomers are closed at once rather than
    // left waiting, and the daemon does not spin on the listener. (Should a
    // session end meanwhile, a newcomer takes its place and is served.)
    const long cpu_before = test::cpu_ticks(d.pid());
    int refused_at_once = 0;
    for (int i = 0; i < 10; ++i) {
        auto [status, took] = timed(d.port(), kHealth, 3);
        EXPECT_TRUE(status == 0 || status == 200) << status;
        EXPECT_LT(took, 3s);
        refused_at_once += status == 0 && took < 3s;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(refused_at_once, 0);
    const long cpu_used = test::cpu_ticks(d.pid()) - cpu_before;
    // About 2.5 s went by; a loop spinning on the listener would use as much.
    EXPECT_LT(cpu_used, sysconf(_SC_CLK_TCK) / 2) << cpu_used << " ticks";

    // Once waiting requests leave, the listener serves again.
    for (int i = 0; i < 10; ++i) downloads.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 25 && !served; ++attempt) {
        served = timed(d.port(), kHealth, 3).first == 200;
        if (!served) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(served);
}
#endif

// Takes about 35 s: a body is judged on its rate 30 s after its first byte.
TEST(ConnectionFlood, SlowBodiesEndAfterThirtySeconds) {
    DaemonProcess open_canvas;
    DaemonProcess protected_canvas({"--password", "pw"});
    ASSERT_FALSE(open_canvas.banner().empty()) << open_canvas.stderr_text();
    ASSERT_FALSE(protected_canvas.banner().empty()) << protected_canvas.stderr_text();

    struct Case {
        const char* what;
        uint16_t port;
        std::string head;      // sent a byte every `head_gap`, or at once
        Clock::duration head_gap;
        Clock::duration body_gap;  // one byte each time
        Clock::duration earliest, latest;  // the close, after the connection's start
        Clock::duration took{};
        bool closed = false;
    };
    const std::string login_head = "POST /__auth__ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n";
    Case cases[] = {
        // A byte every 2 s never stalls for 30 s, but averages far below
        // 4 KiB/s: 30 s after the first byte it ends.
        {"open canvas, below the rate", open_canvas.port(), login_head, 0s, 2s, 28s, 42s},
        // Before login the header and body share 30 s, however they come.
        {"before login, header and body in 30 s", protected_canvas.port(), login_head, 250ms, 1s, 28s, 42s},
    };
    std::vector<std::thread> senders;
    for (Case& c : cases) {
        senders.emplace_back([&c] {
            Connection conn(c.port, 1);
            if (!conn.ok()) return;
            auto start = Clock::now();
            auto ended = [&] {
                if (!closed_now(conn)) return false;
                c.closed = true;
                c.took = Clock::now() - start;
                return true;
            };
            for (char ch : c.head) {
                if (c.head_gap == 0s) break;
                if (ended() || !conn.send_all(std::string(1, ch))) return;
                std::this_thread::sleep_for(c.head_gap);
            }
            if (c.head_gap == 0s && !conn.send_all(c.head)) return;
            while (Clock::now() - start < c.latest + 5s) {
                if (ended() || !conn.send_all("p")) {
                    ended();
                    return;
                }
                // Sleep in short steps, to see the close when it comes.
                for (auto slept = 0ms; slept < c.body_gap; slept += 100ms) {
                    std::this_thread::sleep_for(100ms);
                    if (ended()) return;
                }
            }
        });
    }
    // Others are served all along.
    for (int i = 0; i < 4; ++i) {
        auto [status, took] = timed(protected_canvas.port(), login_text("pw"));
        EXPECT_EQ(status, 303);
        EXPECT_LT(took, 5s);
        std::this_thread::sleep_for(1s);
    }
    for (auto& t : senders) t.join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.closed);
        EXPECT_GE(c.took, c.earliest);
        EXPECT_LE(c.took, c.latest);
    }
}

TEST(ConnectionFlood, AnnouncedBodyLengthIsNotTaken) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const long before = test::vm_data_kb(d.pid());
    ASSERT_GT(before, 0);
    // Eight uploads that announce almost 512 MiB each and send ten bytes.
    std::vector<std::unique_ptr<Connection>> uploads;
    for (int i = 0; i < 8; ++i) {
        uploads.push_back(std::make_unique<Connection>(d.port()));
        ASSERT_TRUE(uploads.back()->send_all(
            "POST /__upload__/t" + std::to_string(i) +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 536000000\r\n\r\n0123456789"));
    }
    std::this_thread::sleep_for(500ms);
    const long held = test::vm_data_kb(d.pid()) - before;
    // Reserved, they would map 4 GiB.
    EXPECT_LT(held, 256 * 1024) << held << " kB";
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

// Connections that make the daemon hold their descriptors, and memory in
// the kernel, for as long as the attacker likes, against a daemon with 256
// descriptors. While each attack goes on, the front door answers within
// 100 ms, and the daemon's sockets keep the machine's TCP memory below the
// kernel's pressure mark.
TEST(ConnectionFlood, AttacksThatHoldConnectionsLeaveTheFrontDoorOpen) {
    constexpr rlim_t kLimit = 256;
    const std::string kPipelined = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Attack {
        const char* what;
        int expect_new_ws;  // a newcomer's /ws during the attack
    };
    for (const Attack& attack : {Attack{"pipelined requests never read", 101},
                                 Attack{"sessions that only ping", 503}}) {
        SCOPED_TRACE(attack.what);
        DaemonProcess d({"--password", "pw"}, {}, DaemonProcess::default_binary(), kLimit);
        ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
        const std::string token = d.login("pw");
        ASSERT_FALSE(token.empty());

        std::vector<std::unique_ptr<Connection>> readers_never;
        std::vector<std::unique_ptr<WsTestClient>> sessions;
        if (attack.expect_new_ws == 101) {
            // More connections than descriptors, each with the smallest
            // receive buffer, each sending 8,000 requests (as many as go in).
            std::string burst;
            for (int i = 0; i < 8000; ++i) burst += kPipelined;
            for (rlim_t i = 0; i < kLimit + kLimit / 10; ++i) {
                int one = 1;
                auto c = std::make_unique<Connection>(d.port(), 1);
                if (!c->ok()) continue;
                ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
                ::send(c->fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                readers_never.push_back(std::move(c));
            }
        } else {
            // Sessions until the daemon refuses one: with 503.
            int status = 0;
            while (sessions.size() < kLimit) {
                auto c = std::make_unique<WsTestClient>();
                ASSERT_TRUE(c->connect(d.port()));
                if (!c->handshake(d.port(), "/ws?vname=p", token, &status)) break;
                c->send_ping("p");
                sessions.push_back(std::move(c));
            }
            EXPECT_EQ(status, 503);
            // Every descriptor but a small reserve went to sessions.
            EXPECT_GT(sessions.size(), kLimit - 96);
        }
        // Sessions take what the daemon sends them, as a client that keeps
        // its session does: the bytes they hold are the pipelining attack's
        // part, and how many presence broadcasts a crowd's arrival makes
        // depends on the machine's load.
        auto drain_sessions = [&sessions] {
            char sink[65536];
            for (auto& s : sessions)
                while (::recv(s->fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
        };
        std::this_thread::sleep_for(500ms);  // the attack has settled in
        drain_sessions();

        std::vector<Clock::duration> took[4];
        long peak_tcp = 0, peak_queued = 0;
        for (int round = 0; round < 7; ++round) {
            SCOPED_TRACE(round);
            auto [health, t0] = timed(d.port(), kHealth);
            EXPECT_EQ(health, 200);
            auto [page, t1] = timed(d.port(), test::request_text("GET", "/", {}, ""));
            EXPECT_EQ(page, 401);  // the login page
            auto [login, t2] = timed(d.port(), login_text("pw"));
            EXPECT_EQ(login, 303);
            auto start = Clock::now();
            WsTestClient ws;
            int status = 0;
            ASSERT_TRUE(ws.connect(d.port()));
            ws.handshake(d.port(), "/ws?vname=probe", token, &status);
            EXPECT_EQ(status, attack.expect_new_ws);
            for (auto [i, t] : {std::pair{0, t0}, {1, t1}, {2, t2}, {3, Clock::now() - start}}) took[i].push_back(t);
            peak_tcp = std::max(peak_tcp, test::tcp_memory_pages());
            peak_queued = std::max(peak_queued, test::socket_queued_bytes(d.pid()));
            std::this_thread::sleep_for(100ms);
            drain_sessions();
        }
        const char* probes[4] = {"health", "login page", "login", "new /ws"};
        for (int i = 0; i < 4; ++i) {
            std::sort(took[i].begin(), took[i].end());
            EXPECT_LT(took[i][took[i].size() / 2], 100ms * test::kSlowdown) << probes[i];
            EXPECT_LT(took[i].back(), 1s * test::kSlowdown) << probes[i];
        }
        EXPECT_LT(peak_tcp, test::tcp_pressure_pages());
        // At most a quarter of 256 exposed connections, each with at most
        // 128 KiB unsent and what it pipelined: far below what 256 sockets
        // of megabytes each would hold.
        EXPECT_LT(peak_queued, 48L << 20) << peak_queued << " bytes queued";
        EXPECT_LE(test::open_sockets(d.pid()), static_cast<int>(kLimit));
    }
}

// The daemon raises its soft descriptor limit to the hard one at start-up:
// with a soft limit of 64 and a hard one of 256, it holds far more than 64
// sessions.
TEST(ConnectionFlood, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    DaemonProcess d({}, {}, DaemonProcess::default_binary(), 256, 64);
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    std::vector<std::unique_ptr<WsTestClient>> sessions;
    while (sessions.size() < 150) {
        auto c = std::make_unique<WsTestClient>();
        if (!c->connect(d.port()) || !c->handshake(d.port(), "/ws?vname=filler")) break;
        sessions.push_back(std::move(c));
    }
    EXPECT_EQ(sessions.size(), 150u);
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

}  // namespace
}  // namespace rz
