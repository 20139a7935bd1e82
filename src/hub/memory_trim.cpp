#include "hub/memory_trim.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "hub/state_heap.hpp"

namespace rz {

using namespace std::chrono_literals;

void TrimSchedule::note(Clock::time_point now) {
    if (!first_) first_ = now;
    last_ = now;
}

std::optional<TrimSchedule::Clock::time_point> TrimSchedule::due() const {
    if (!first_) return std::nullopt;
    return std::min(last_ + quiet_, *first_ + limit_);
}

void TrimSchedule::served() { first_.reset(); }

namespace {

std::atomic<unsigned long> trims_done{0};

// Held while the steps run, so that a step is never removed mid-way.
std::mutex steps_mu;
std::vector<std::pair<unsigned, std::function<void()>>>& steps() {
    static auto* v = new std::vector<std::pair<unsigned, std::function<void()>>>;
    return *v;
}
unsigned next_step_id = 1;

void trim() {
    {
        std::lock_guard lk(steps_mu);
        for (auto& [id, step] : steps()) {
            try {
                step();
            } catch (...) {
                // A step that fails leaves the trim to go ahead without it.
            }
        }
    }
    release_state_heap_pages();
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
    TrimSchedule schedule_{500ms, 2s};
    bool started_ = false;
};

Trimmer& trimmer() {
    // Never destroyed: the detached thread may still be waiting on it.
    static Trimmer* t = new Trimmer;
    return *t;
}

}  // namespace

void note_memory_churn() { trimmer().note(); }

TrimStep::TrimStep(std::function<void()> step) {
    std::lock_guard lk(steps_mu);
    id_ = next_step_id++;
    steps().emplace_back(id_, std::move(step));
}

TrimStep::~TrimStep() {
    std::lock_guard lk(steps_mu);
    std::erase_if(steps(), [this](const auto& s) { return s.first == id_; });
}

unsigned long memory_trims_done() { return trims_done.load(std::memory_order_relaxed); }

}  // namespace rz
