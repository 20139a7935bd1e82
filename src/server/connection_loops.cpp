#include "server/connection_loops.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>
#include <vector>

#include "ws/loop_executor.hpp"
#include "hub/memory_trim.hpp"

namespace rz {

namespace asio = boost::asio;

ConnectionLoops::ConnectionLoops(unsigned n) {
    // Records of closed sockets are destroyed at trims; many of them ask
    // for one.
    set_socket_records_pile_hook(&note_memory_churn);
    for (unsigned i = 0; i < n; ++i) {
        Loop& loop = loops_.emplace_back();
        register_single_thread_loop(loop.ctx);
        // Run by one thread at a time (see runner_threads.hpp): the records
        // of its closed sockets can be reclaimed instead of kept.
        loop.records = std::make_unique<SocketRecordsSetAside>(loop.ctx);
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

size_t ConnectionLoops::reclaim_socket_records(std::chrono::milliseconds limit) {
    struct Due {
        SocketRecordsSetAside* records;
        size_t before;
        size_t count;
    };
    std::vector<Due> due;
    for (Loop& loop : loops_) {
        size_t before = loop.records->reclaimed();
        if (size_t n = loop.records->reclaim()) due.push_back({loop.records.get(), before, n});
    }
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (const Due& d : due) {
        while (d.records->reclaimed() - d.before < d.count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done += d.records->reclaimed() - d.before;
    }
    release_socket_record_pages();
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
