// Wall-clock readings and the process-wide id counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace rz {

/// Nanoseconds since the Unix epoch on the wall clock; 0 before the epoch.
uint64_t unix_nanos();

/// Milliseconds since the Unix epoch (whole seconds * 1000 + whole millis).
uint64_t unix_millis();

/// Seconds since the Unix epoch as a double; 0.0 before the epoch.
double unix_seconds();

/// Lowercase hexadecimal without prefix or leading zeros ("0" for 0).
std::string to_hex(uint64_t value);

/// The process-wide counter shared by connection ids, peer links, login
/// tokens and file-relay request ids. Starts at 1.
uint64_t next_id();

/// 128 bits from the operating system's random source as 32 lowercase hex
/// digits, followed by the decimal next_id(): login tokens and file-relay
/// request ids.
std::string make_token();

}  // namespace rz
