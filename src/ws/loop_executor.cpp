/*
 * Keeps a mutex-guarded list of execution contexts declared to run on one thread. A connection
 * gets its own executor when that executor's context is listed, and otherwise a new strand over
 * it.
 */
#include "ws/loop_executor.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace rz {

namespace asio = boost::asio;

namespace {

std::mutex loops_mu;
std::vector<const asio::execution_context*>& loops() {
    static std::vector<const asio::execution_context*> v;
    return v;
}

}  // namespace

void register_single_thread_loop(const asio::execution_context& ctx) {
    std::lock_guard lk(loops_mu);
    loops().push_back(&ctx);
}

void forget_single_thread_loop(const asio::execution_context& ctx) {
    std::lock_guard lk(loops_mu);
    auto& v = loops();
    // Removes every entry for ctx, so a context registered twice is forgotten at once.
    v.erase(std::remove(v.begin(), v.end(), &ctx), v.end());
}

bool runs_on_single_thread_loop(const asio::any_io_executor& ex) {
    if (!ex) return false;
    // Matched by context address, so any executor of a listed context counts, whatever its other
    // properties.
    const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    std::lock_guard lk(loops_mu);
    const auto& v = loops();
    return std::find(v.begin(), v.end(), ctx) != v.end();
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
    if (runs_on_single_thread_loop(ex)) return ex;
    return asio::make_strand(ex);
}

}  // namespace rz
