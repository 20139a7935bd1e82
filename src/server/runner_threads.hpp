// The threads that run one event loop, exchangeable for fresh ones.
//
// Threads keep caches of freed memory for themselves (the allocator's
// per-thread bins, Asio's recycled handler blocks). After a crowd has left,
// those caches are scattered over the heap and keep its pages resident; a
// thread that ends hands them back. `refresh` has the loop run by fresh
// threads from then on, without losing or reordering its work: the loop is
// stopped between handlers, its threads leave, and the last to leave starts
// their successors.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace rz {

class RunnerThreads {
public:
    /// Starts `n` threads running `ctx` (at least one).
    RunnerThreads(boost::asio::io_context& ctx, unsigned n);
    RunnerThreads(const RunnerThreads&) = delete;
    RunnerThreads& operator=(const RunnerThreads&) = delete;
    /// Stops the loop and waits for its threads.
    ~RunnerThreads();

    /// Stops the loop for good; its threads end once their handlers return.
    void stop();
    /// Waits until every thread has ended (after `stop`, or after the loop
    /// ran out of work).
    void join();

    /// Moves the loop onto fresh threads. Waits at most `limit` (a thread
    /// busy in a long handler hands over when it returns). True when the
    /// handover was complete by then.
    bool refresh(std::chrono::milliseconds limit);

    /// Completed handovers so far.
    unsigned long handovers() const;

private:
    void work();
    void start_thread();  // under mu_

    boost::asio::io_context& ctx_;
    const unsigned n_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::list<std::thread> threads_;
    bool handover_ = false;  // the next stop is for successors
    bool stopping_ = false;
    unsigned left_ = 0;      // threads gone so far in this handover
    unsigned long handovers_ = 0;
};

}  // namespace rz
