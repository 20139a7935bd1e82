/*
 * Provides wall-clock readings derived from one nanosecond reading and lowercase hex formatting.
 * It also keeps a process-wide id counter and builds login tokens that join random bytes from
 * getrandom with the next id.
 */
#include "core/clock.hpp"
#include "core/log.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace rz {

namespace {
// fetch_add gives each caller a distinct value whatever the memory ordering; because the counter
// starts at 1, 0 is not handed out.
std::atomic<uint64_t> g_id_counter{1};
}

uint64_t unix_nanos() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0.
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t unix_millis() { return unix_nanos() / 1'000'000; }

double unix_seconds() {
    uint64_t ns = unix_nanos();
    // Seconds and the nanosecond remainder are converted separately so that the full nanosecond
    // count, larger than a double holds exactly, is never rounded as a whole.
    return static_cast<double>(ns / 1'000'000'000) +
           static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::string to_hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    if (value == 0) return "0";
    // Sixteen hex digits cover all 64 bits.
    char buf[16];
    int n = 0;
    while (value) {
        // Digits come out least significant first and are reversed below: 0x1f0 fills buf with
        // '0', 'f', '1' and yields "1f0".
        buf[n++] = digits[value & 0xF];
        value >>= 4;
    }
    std::string out;
    out.reserve(n);
    while (n) out.push_back(buf[--n]);
    return out;
}

uint64_t next_id() { return g_id_counter.fetch_add(1, std::memory_order_relaxed); }

namespace {

// Fills `out` from the kernel's random source. Without one, a token could
// be guessed, so the process ends instead.
void random_bytes(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal (EINTR), so
        // the loop resumes until all n bytes are filled.
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            log_line("no random source for login tokens");
            std::abort();
        }
    }
}

}  // namespace

std::string make_token() {
    static const char digits[] = "0123456789abcdef";
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    std::string t;
    // Room for 32 hex digits plus at most 20 decimal digits of a 64-bit id.
    t.reserve(32 + 20);
    for (unsigned char b : bytes) {
        t.push_back(digits[b >> 4]);
        t.push_back(digits[b & 0xF]);
    }
    // The hex part is always 32 characters, so the distinct id after it makes tokens in one
    // process differ even if the random bytes repeat.
    t += std::to_string(next_id());
    return t;
}

}  // namespace rz
