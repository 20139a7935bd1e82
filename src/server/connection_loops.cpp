#include "server/connection_loops.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ws/loop_executor.hpp"
#include "server/startup.hpp"

namespace rz {

namespace asio = boost::asio;

ConnectionLoops::ConnectionLoops(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        asio::io_context& ctx = loops_.emplace_back(1);
        register_single_thread_loop(ctx);
        guards_.emplace_back(ctx.get_executor());
        // Open each loop's reactor handles now rather than on its first
        // connection, so the daemon's set of handles is fixed once it runs.
        asio::steady_timer warm_timer(ctx);
        asio::ip::tcp::socket warm_socket(ctx);
    }
    for (asio::io_context& ctx : loops_) threads_.emplace_back([&ctx] { run_until_stopped(ctx); });
}

ConnectionLoops::~ConnectionLoops() {
    guards_.clear();
    for (asio::io_context& ctx : loops_) ctx.stop();
    for (std::thread& t : threads_) t.join();
    for (asio::io_context& ctx : loops_) forget_single_thread_loop(ctx);
}

std::vector<asio::any_io_executor> ConnectionLoops::executors() {
    std::vector<asio::any_io_executor> out;
    for (asio::io_context& ctx : loops_) out.emplace_back(ctx.get_executor());
    return out;
}

}  // namespace rz
