#include "server/connection_loops.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub/loop_executor.hpp"

namespace rz {

namespace asio = boost::asio;

ConnectionLoops::ConnectionLoops(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        Loop& loop = loops_.emplace_back();
        register_single_thread_loop(loop.ctx);
        guards_.emplace_back(loop.ctx.get_executor());
        // Open each loop's reactor handles now rather than on its first
        // connection, so the daemon's set of handles is fixed once it runs.
        asio::steady_timer warm_timer(loop.ctx);
        asio::ip::tcp::socket warm_socket(loop.ctx);
    }
    for (Loop& loop : loops_) loop.runner = std::make_unique<RunnerThreads>(loop.ctx, 1);
}

ConnectionLoops::~ConnectionLoops() {
    guards_.clear();
    for (Loop& loop : loops_) loop.runner.reset();
    for (Loop& loop : loops_) forget_single_thread_loop(loop.ctx);
}

std::vector<asio::any_io_executor> ConnectionLoops::executors() {
    std::vector<asio::any_io_executor> out;
    for (Loop& loop : loops_) out.emplace_back(loop.ctx.get_executor());
    return out;
}

unsigned ConnectionLoops::refresh_threads(std::chrono::milliseconds limit) {
    unsigned done = 0;
    for (Loop& loop : loops_) {
        if (loop.runner && loop.runner->refresh(limit)) ++done;
    }
    return done;
}

unsigned long ConnectionLoops::handovers() const {
    unsigned long n = 0;
    for (const Loop& loop : loops_) {
        if (loop.runner) n += loop.runner->handovers();
    }
    return n;
}

}  // namespace rz
