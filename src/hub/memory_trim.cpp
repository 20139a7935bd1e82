#include "hub/memory_trim.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace rz {

using namespace std::chrono_literals;

void TrimSchedule::note(Clock::time_point now) { last_ = now; }

std::optional<TrimSchedule::Clock::time_point> TrimSchedule::due() const {
    if (!last_) return std::nullopt;
    return *last_ + quiet_;
}

void TrimSchedule::served() { last_.reset(); }

namespace {

std::atomic<unsigned long> trims_done{0};

void trim() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    trims_done.fetch_add(1, std::memory_order_relaxed);
}

// The background thread, started on the first report and kept for the life
// of the process (detached: it holds nothing that needs an orderly end).
class Trimmer {
public:
    void note() {
        {
            std::lock_guard lk(mu_);
            schedule_.note(TrimSchedule::Clock::now());
            if (!started_) {
                started_ = true;
                try {
                    std::thread([this] { run(); }).detach();
                } catch (...) {
                    started_ = false;  // no thread: no trims, nothing else lost
                }
            }
        }
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            auto due = schedule_.due();
            if (!due) {
                cv_.wait(lk);
                continue;
            }
            if (TrimSchedule::Clock::now() < *due) {
                cv_.wait_until(lk, *due);
                continue;
            }
            schedule_.served();
            lk.unlock();
            trim();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    // A crowd leaving is thousands of departures within a few seconds: one
    // trim after the last of them.
    TrimSchedule schedule_{1500ms};
    bool started_ = false;
};

Trimmer& trimmer() {
    // Never destroyed: the detached thread may still be waiting on it.
    static Trimmer* t = new Trimmer;
    return *t;
}

}  // namespace

void note_connection_ended() {
#if !defined(RZ_JEMALLOC)
    trimmer().note();
#endif
}

unsigned long memory_trims_done() { return trims_done.load(std::memory_order_relaxed); }

}  // namespace rz
