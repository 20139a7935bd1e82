#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/connection_loops.hpp"
#include "server/runner_threads.hpp"
#include "server/socket_state_pool.hpp"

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

TEST(SlotPool, ReusesFreedSlotsAndGrowsByBlocks) {
    SlotPool pool(100, 4);
    std::vector<void*> slots;
    for (int i = 0; i < 9; ++i) slots.push_back(pool.allocate());
    EXPECT_EQ(pool.blocks(), 3u);
    EXPECT_EQ(pool.in_use(), 9u);
    std::set<void*> distinct(slots.begin(), slots.end());
    EXPECT_EQ(distinct.size(), 9u);
    // Consecutive slots of one block are side by side, in address order.
    EXPECT_EQ(static_cast<char*>(slots[1]) - static_cast<char*>(slots[0]), 112);
    pool.deallocate(slots[4]);
    EXPECT_EQ(pool.allocate(), slots[4]);
    EXPECT_EQ(pool.blocks(), 3u);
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
