// Giving freed memory back to the system once a crowd has left.
//
// glibc's allocator keeps what a crowd freed (its sessions, queues and the
// presence lists every arrival and departure sends to everyone) in its
// pools, where it stays resident. When connections leave, the daemon asks
// for a trim; a background thread performs it once departures have stopped
// for a while, never on an event loop and never once per connection.
#pragma once

#include <chrono>
#include <optional>

namespace rz {

/// When a trim is due, given when departures were reported. Pure, for tests.
class TrimSchedule {
public:
    using Clock = std::chrono::steady_clock;
    /// Trim once nothing was reported for `quiet`.
    explicit TrimSchedule(Clock::duration quiet) : quiet_(quiet) {}

    void note(Clock::time_point now);
    /// The time of the next trim; nothing when none is pending.
    std::optional<Clock::time_point> due() const;
    /// A trim started: what was reported up to now is served.
    void served();

private:
    Clock::duration quiet_;
    std::optional<Clock::time_point> last_;
};

/// Reports that a connection has ended; cheap, from any thread.
void note_connection_ended();

/// How many trims the background thread has performed (for tests).
unsigned long memory_trims_done();

}  // namespace rz
