// The daemon's event loops, its only threads for I/O: one single-threaded
// loop per core. One of them also runs the listener, the hub's timers and
// the hosting tasks; accepted connections are spread over all of them, so a
// connection's reader and writer always run on one thread and a fan-out
// wakes each loop once instead of one pooled thread per recipient.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <list>
#include <thread>
#include <vector>

namespace rz {

class EventLoops {
public:
    /// `n` loops (at least one); all but the first start running at once,
    /// each on a thread of its own.
    explicit EventLoops(unsigned n);
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;
    /// Stops every loop and joins its thread; work still queued is dropped.
    ~EventLoops();

    /// The first loop's executor first.
    std::vector<boost::asio::any_io_executor> executors();

    /// Runs the first loop on the calling thread until stop().
    void run();

    /// Thread-safe. Makes every loop, and run(), return.
    void stop();

private:
    std::list<boost::asio::io_context> loops_;  // stable addresses for the threads
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace rz
