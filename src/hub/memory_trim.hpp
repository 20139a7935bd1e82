// Giving freed memory back to the system after bursts.
//
// The allocator keeps what a burst freed (a crowd joining or leaving sends
// the whole presence list to everyone, and every lagging connection holds
// copies for a while) in its pools, where it stays resident for good. After
// such a burst the daemon asks for a trim; a background thread performs it
// once things have calmed down, never on an event loop and at most once per
// burst.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace rz {

/// When a trim is due, given when bursts were reported. Pure, for tests.
class TrimSchedule {
public:
    using Clock = std::chrono::steady_clock;
    /// Trim once nothing was reported for `quiet`, and at the latest `limit`
    /// after the first report not yet served.
    TrimSchedule(Clock::duration quiet, Clock::duration limit) : quiet_(quiet), limit_(limit) {}

    void note(Clock::time_point now);
    /// The time of the next trim; nothing when none is pending.
    std::optional<Clock::time_point> due() const;
    /// A trim started at `now`: what was reported up to now is served.
    void served();

private:
    Clock::duration quiet_;
    Clock::duration limit_;
    std::optional<Clock::time_point> first_;
    Clock::time_point last_{};
};

/// Reports a burst of allocation and release; cheap, from any thread.
void note_memory_churn();

/// Work done on the trimmer's thread right before each trim (e.g. giving
/// per-thread caches back), for as long as this object lives. Its
/// destructor waits for the step when it is running.
class TrimStep {
public:
    explicit TrimStep(std::function<void()> step);
    ~TrimStep();
    TrimStep(const TrimStep&) = delete;
    TrimStep& operator=(const TrimStep&) = delete;

private:
    unsigned id_;
};

/// How many trims the background thread has performed (for tests).
unsigned long memory_trims_done();

}  // namespace rz
