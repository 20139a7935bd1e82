// The event loops that serve accepted connections: one single-threaded loop
// per core, so a connection's reader and writer always run on one thread and
// a fan-out wakes each loop once instead of one pooled thread per recipient.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <vector>

#include "server/runner_threads.hpp"
#include "ws/socket_state_pool.hpp"

namespace rz {

class ConnectionLoops {
public:
    explicit ConnectionLoops(unsigned n);
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;
    /// Stops every loop and joins its thread; work still queued is dropped.
    ~ConnectionLoops();

    std::vector<boost::asio::any_io_executor> executors();

    /// Moves every loop onto a fresh thread (see runner_threads.hpp),
    /// waiting at most `limit` per loop. Returns how many have moved by then.
    unsigned refresh_threads(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

    /// How many times the threads of all loops were exchanged so far.
    unsigned long handovers() const;

    /// Destroys the records of closed sockets that the loops set aside (see
    /// socket_state_pool.hpp), waiting at most `limit` for the loops to get
    /// that far, then hands back the pages of records gone. Returns how many
    /// were destroyed meanwhile.
    size_t reclaim_socket_records(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

private:
    struct Loop {
        // Declared first so that it goes after the loop: the loop still
        // releases records while it shuts down.
        std::unique_ptr<SocketRecordsSetAside> records;
        boost::asio::io_context ctx{1};
        std::unique_ptr<RunnerThreads> runner;
    };
    std::list<Loop> loops_;  // stable addresses for the threads
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
};

}  // namespace rz
