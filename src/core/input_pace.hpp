// The pace an incoming message must keep. A peer that starts a message and
// then sends a byte now and then would otherwise keep its buffer (up to the
// size limit) for as long as it likes; a slow but real link stays far above
// this pace.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace rz {

/// An incoming message still incomplete this long after its first byte...
inline constexpr std::chrono::seconds kInputPaceGrace{30};
/// ...must have averaged at least this many bytes per second since that byte.
inline constexpr uint64_t kInputPaceBytesPerSecond = 4096;

/// When a message whose first byte came at `start`, and of which `bytes` have
/// come so far, falls behind the pace (unless more bytes come first). The
/// HTTP server passes its own grace and rate, which tests may lower.
inline std::chrono::steady_clock::time_point input_pace_deadline(
    std::chrono::steady_clock::time_point start, uint64_t bytes,
    std::chrono::steady_clock::duration grace = kInputPaceGrace,
    uint64_t bytes_per_second = kInputPaceBytesPerSecond) {
    using std::chrono::steady_clock;
    // Whole seconds first: no overflow for any byte count.
    const uint64_t secs = bytes / bytes_per_second;
    const uint64_t rest = bytes % bytes_per_second;
    const auto max_secs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - start)
            .count());
    if (secs + 1 >= max_secs) return steady_clock::time_point::max();
    auto earned = std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::seconds(secs) +
        std::chrono::nanoseconds(rest * 1'000'000'000 / bytes_per_second));
    return start + std::max<steady_clock::duration>(grace, earned);
}

}  // namespace rz
