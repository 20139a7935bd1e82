// The requests viewers passed on to sources that wait for an answer: one
// table by request id, and each connection's own ids, oldest first, so that
// an answer or a departure touches only its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "hub/state.hpp"

namespace rz {

/// Requests one connection may have waiting; a newer one makes it forget
/// its oldest.
inline constexpr size_t kMaxPendingRequests = 1024;
/// How long a request waits for its answer.
inline constexpr std::chrono::seconds kRequestLifetime{30};

/// Keeps `req_id` for `requester` (which must be connected) until its
/// answer, its deadline or the requester's departure. An id someone already
/// waits on goes to the newer request. The requester's expired requests are
/// forgotten first, then its oldest while it has kMaxPendingRequests.
/// Caller holds the lock.
void remember_request(State& st, uint64_t requester, const std::string& req_id);

/// Takes the entry of `req_id` out: who waits on it, or nothing when nobody
/// does or its deadline has passed. Caller holds the lock.
std::optional<uint64_t> take_request(State& st, const std::string& req_id);

/// Forgets the requests of `c`, which is leaving. Caller holds the lock.
void forget_requests(State& st, ConnectionRecord& c);

}  // namespace rz
