/*
 * Creates n single-threaded io_contexts, at least one. Every loop but the first gets its own
 * thread, the first runs only inside run() on the caller's thread, and destruction stops and joins
 * them all.
 */
#include "server/event_loops.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <iterator>

#include "ws/loop_executor.hpp"
#include "server/startup.hpp"

namespace rz {

namespace asio = boost::asio;

EventLoops::EventLoops(unsigned n) {
    // With n of 0 one loop is still made, so executors() is never empty and run() has a front
    // loop.
    for (unsigned i = 0; i < std::max(n, 1u); ++i) {
        asio::io_context& ctx = loops_.emplace_back(1);
        register_single_thread_loop(ctx);
        guards_.emplace_back(ctx.get_executor());
        // Open each loop's reactor handles now rather than on its first
        // connection, so the daemon's set of handles is fixed once it runs.
        asio::steady_timer warm_timer(ctx);
        asio::ip::tcp::socket warm_socket(ctx);
    }
    // Starts at the second loop: the first waits for run().
    for (auto it = std::next(loops_.begin()); it != loops_.end(); ++it) {
        asio::io_context& ctx = *it;
        threads_.emplace_back([&ctx] { run_until_stopped(ctx); });
    }
}

EventLoops::~EventLoops() {
    stop();
    for (std::thread& t : threads_) t.join();
    for (asio::io_context& ctx : loops_) forget_single_thread_loop(ctx);
}

std::vector<asio::any_io_executor> EventLoops::executors() {
    std::vector<asio::any_io_executor> out;
    for (asio::io_context& ctx : loops_) out.emplace_back(ctx.get_executor());
    return out;
}

void EventLoops::run() { run_until_stopped(loops_.front()); }

void EventLoops::stop() {
    for (asio::io_context& ctx : loops_) ctx.stop();
}

}  // namespace rz
