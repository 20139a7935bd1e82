// The event loops that serve accepted connections: one single-threaded loop
// per core, so a connection's reader and writer always run on one thread and
// a fan-out wakes each loop once instead of one pooled thread per recipient.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <list>
#include <thread>
#include <vector>

namespace rz {

class ConnectionLoops {
public:
    explicit ConnectionLoops(unsigned n);
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;
    /// Stops every loop and joins its thread; work still queued is dropped.
    ~ConnectionLoops();

    std::vector<boost::asio::any_io_executor> executors();

private:
    std::list<boost::asio::io_context> loops_;  // stable addresses for the threads
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace rz
