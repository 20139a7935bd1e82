#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/connection_loops.hpp"
#include "server/runner_threads.hpp"
#include "hub/state_heap.hpp"
#include "ws/socket_state_pool.hpp"

namespace rz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Handlers posted before, during and after handovers all run, in order, one
// at a time, and the loop ends up on a thread it did not start on.
TEST(ConnectionLoops, HandoversKeepOrderAndNeverOverlap) {
    ConnectionLoops loops(2);
    auto ex = loops.executors();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::mutex mu;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    constexpr int kPosts = 3000;
    std::promise<void> done;
    std::thread poster([&] {
        for (int i = 0; i < kPosts; ++i) {
            asio::post(ex[0], [&, i] {
                if (inside.fetch_add(1) != 0) overlapped = true;
                {
                    std::lock_guard lk(mu);
                    order.push_back(i);
                    threads.insert(std::this_thread::get_id());
                }
                inside.fetch_sub(1);
                if (i == kPosts - 1) done.set_value();
            });
            if (i % 500 == 0) std::this_thread::yield();
        }
    });
    unsigned moved = 0;
    for (int r = 0; r < 5; ++r) moved += loops.refresh_threads(1000ms);
    poster.join();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(moved, 10u);
    EXPECT_EQ(loops.handovers(), 10u);
    EXPECT_FALSE(overlapped);
    std::lock_guard lk(mu);
    ASSERT_EQ(order.size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(order[i], i);
    // Later handlers run on the new threads.
    std::promise<std::thread::id> after;
    asio::post(ex[0], [&] { after.set_value(std::this_thread::get_id()); });
    auto id = after.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
}

// A loop busy in one long handler hands over late, on its own; asking
// again meanwhile does not leave it without a thread.
TEST(ConnectionLoops, ALateHandoverStillLeavesTheLoopRunning) {
    ConnectionLoops loops(1);
    auto ex = loops.executors()[0];
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::post(ex, [released] { released.wait(); });
    EXPECT_EQ(loops.refresh_threads(50ms), 0u);
    EXPECT_EQ(loops.refresh_threads(50ms), 0u);
    release.set_value();
    for (int i = 0; i < 3; ++i) {
        std::promise<void> ran;
        asio::post(ex, [&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(2s), std::future_status::ready) << i;
        loops.refresh_threads(1000ms);
    }
}

// Going away while handovers are asked for ends cleanly (no hang, no crash).
TEST(ConnectionLoops, DestroyedWhileHandingOver) {
    for (int i = 0; i < 20; ++i) {
        auto loops = std::make_unique<ConnectionLoops>(2);
        std::thread t([&] { loops->refresh_threads(200ms); });
        std::this_thread::sleep_for(std::chrono::microseconds(i * 50));
        t.join();
        loops.reset();
    }
}

// A pool of several threads: every handler runs across handovers, and
// afterwards none of the old threads runs the loop any more.
TEST(RunnerThreads, APoolMovesWhollyToFreshThreadsWithoutLosingWork) {
    asio::io_context ctx(4);
    auto guard = asio::make_work_guard(ctx);
    RunnerThreads pool(ctx, 4);
    std::mutex mu;
    // Kernel thread ids: a library thread id may be handed out again to a
    // new thread right away.
    std::set<pid_t> before;
    std::atomic<int> ran{0};
    constexpr int kPosts = 4000;
    for (int i = 0; i < 200; ++i) {
        asio::post(ctx, [&] {
            std::lock_guard lk(mu);
            before.insert(gettid());
        });
    }
    std::thread poster([&] {
        for (int i = 0; i < kPosts; ++i) asio::post(ctx, [&] { ran.fetch_add(1); });
    });
    EXPECT_TRUE(pool.refresh(2000ms));
    EXPECT_TRUE(pool.refresh(2000ms));
    poster.join();
    for (int i = 0; i < 200 && ran.load() < kPosts; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), kPosts);
    EXPECT_EQ(pool.handovers(), 2u);
    std::set<pid_t> after;
    for (int i = 0; i < 200; ++i) {
        std::promise<pid_t> p;
        asio::post(ctx, [&] { p.set_value(gettid()); });
        after.insert(p.get_future().get());
    }
    for (const auto& id : after) EXPECT_EQ(before.count(id), 0u);
    EXPECT_LE(after.size(), 4u);
}

// Stopped while a handover waits for a thread stuck in a handler: the stop
// wins, nothing restarts the loop, and join returns.
TEST(RunnerThreads, StopDuringAHandoverEndsEverything) {
    asio::io_context ctx(2);
    auto guard = asio::make_work_guard(ctx);
    RunnerThreads pool(ctx, 2);
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::post(ctx, [released] { released.wait(); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pool.refresh(50ms));
    pool.stop();
    release.set_value();
    pool.join();
    EXPECT_TRUE(ctx.stopped());
}

TEST(SlotPool, ReusesFreedSlotsAndHandsBackPagesAllFree) {
    SlotPool pool(168, 1 << 20);
    std::vector<void*> slots;
    for (int i = 0; i < 200; ++i) slots.push_back(pool.allocate());
    EXPECT_EQ(pool.in_use(), 200u);
    EXPECT_EQ(std::set<void*>(slots.begin(), slots.end()).size(), 200u);
    for (void* p : slots) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    pool.deallocate(slots[7]);
    void* again = pool.allocate();
    if (state_heap_enabled()) {
        EXPECT_EQ(again, slots[7]);
    }
    slots[7] = again;
    const size_t full = pool.resident_bytes();
    // All but the first slot go: every page can go back but the first and
    // the one that the next new slot comes from.
    for (size_t i = 1; i < slots.size(); ++i) pool.deallocate(slots[i]);
    EXPECT_EQ(pool.in_use(), 1u);
    if (state_heap_enabled()) {
        EXPECT_GT(full, 8 * 4096u);
        EXPECT_GT(pool.release_free_pages(), 0u);
        EXPECT_EQ(pool.resident_bytes(), 2 * 4096u);
    }
    pool.deallocate(slots[0]);
    EXPECT_EQ(pool.in_use(), 0u);
}

// A loop's closed sockets leave their records set aside until a reclaim
// has passed the loop; then they are destroyed, and new sockets still work.
TEST(ConnectionLoops, RecordsOfClosedSocketsAreSetAsideUntilReclaimed) {
    ConnectionLoops loops(2);
    auto ex = loops.executors();
    const size_t base = socket_states_in_use();
    auto on_loop = [&](auto f) {
        std::promise<void> done;
        asio::post(ex[1], [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    };
    on_loop([&] {
        for (int i = 0; i < 40; ++i) {
            asio::ip::tcp::socket s(ex[1]);
            s.open(asio::ip::tcp::v4());
        }
    });
    // Closed, but set aside rather than kept for reuse or destroyed.
    EXPECT_EQ(socket_states_in_use(), base + 40);
    EXPECT_EQ(loops.reclaim_socket_records(5000ms), 40u);
    EXPECT_EQ(socket_states_in_use(), base);
    on_loop([&] {
        asio::ip::tcp::socket s(ex[1]);
        boost::system::error_code ec;
        s.open(asio::ip::tcp::v4(), ec);
        EXPECT_FALSE(ec);
    });
    EXPECT_EQ(loops.reclaim_socket_records(5000ms), 1u);
    EXPECT_EQ(socket_states_in_use(), base);
}

std::atomic<int> piles{0};

// Sockets that end with nothing else asking for a trim still get their
// records reclaimed: every so many set aside ask for it.
TEST(ConnectionLoops, ManyRecordsSetAsideAskForAReclaim) {
    ConnectionLoops loops(1);
    set_socket_records_pile_hook([] { ++piles; });
    auto ex = loops.executors();
    std::promise<void> done;
    asio::post(ex[0], [&] {
        for (size_t i = 0; i < 2 * kSocketRecordsPerHook + 10; ++i) {
            asio::ip::tcp::socket s(ex[0]);
            s.open(asio::ip::tcp::v4());
        }
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(piles.load(), 2);
    loops.reclaim_socket_records(5000ms);
    set_socket_records_pile_hook(nullptr);
}

// Connections that come, send and are cut off while reclaims run all the
// time from another thread: no record is destroyed while the loop can still
// name it (the sanitizer builds check every use), and in the end every
// record of a closed socket is gone.
TEST(ConnectionLoops, ReclaimingWhileConnectionsComeAndGoIsSafe) {
    ConnectionLoops loops(2);
    auto ex = loops.executors();
    asio::io_context accept_ctx;
    asio::ip::tcp::acceptor acceptor(accept_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const size_t base = socket_states_in_use();  // the acceptor's stays: not on a loop
    const auto port = acceptor.local_endpoint().port();
    std::atomic<int> served{0};
    std::function<void(size_t)> accept_next = [&](size_t n) {
        acceptor.async_accept(ex[n % ex.size()], [&, n](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            // Reads until the client goes, on the connection's loop.
            auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
            auto buf = std::make_shared<std::array<char, 512>>();
            auto read = std::make_shared<std::function<void()>>();
            *read = [sock, buf, read, &served] {
                sock->async_read_some(asio::buffer(*buf), [sock, buf, read, &served](boost::system::error_code e, size_t) {
                    if (e) {
                        ++served;
                        *read = nullptr;  // ends the cycle
                        return;
                    }
                    (*read)();
                });
            };
            (*read)();
            accept_next(n + 1);
        });
    };
    accept_next(0);
    std::thread acceptor_thread([&] { accept_ctx.run(); });
    std::atomic<bool> stop{false};
    std::thread reclaimer([&] {
        while (!stop) loops.reclaim_socket_records(0ms);
    });
    constexpr int kClients = 2000;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kClients / 4; ++i) {
                asio::io_context c;
                asio::ip::tcp::socket s(c);
                boost::system::error_code ec;
                s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
                if (ec) continue;
                asio::write(s, asio::buffer(std::string(100 + i, 'x')), ec);
                if ((i + t) % 2) s.set_option(asio::socket_base::linger(true, 0), ec);  // cut off
                s.close(ec);
            }
        });
    }
    for (auto& c : clients) c.join();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (served < kClients && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    stop = true;
    reclaimer.join();
    acceptor.close();
    accept_ctx.stop();
    acceptor_thread.join();
    EXPECT_EQ(served.load(), kClients);
    loops.reclaim_socket_records(5000ms);
    EXPECT_EQ(socket_states_in_use(), base);
}

// The reactor's per-socket records come from the pool and go back to it.
TEST(SocketStatePool, SocketsTakeTheirRecordsFromThePool) {
    asio::io_context ctx;
    size_t before = socket_states_in_use();
    {
        std::vector<asio::ip::tcp::socket> sockets;
        for (int i = 0; i < 10; ++i) sockets.emplace_back(ctx).open(asio::ip::tcp::v4());
        EXPECT_EQ(socket_states_in_use(), before + 10);
    }
    // Closed sockets leave their records with the loop for reuse; the loop
    // gives them back when it goes away.
    asio::io_context* gone = new asio::io_context;
    {
        asio::ip::tcp::socket s(*gone);
        s.open(asio::ip::tcp::v4());
    }
    size_t with_gone = socket_states_in_use();
    delete gone;
    EXPECT_LT(socket_states_in_use(), with_gone);
}

}  // namespace
}  // namespace rz
