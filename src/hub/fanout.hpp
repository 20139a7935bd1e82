// Sending one text to many connections. The caller holds the State lock;
// the text is encoded once and the same frame is queued on every recipient.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/state.hpp"

namespace rz {

/// Every Outbox in viewer_outboxes.
void broadcast_to_viewers(State& st, std::string_view text);

/// Every Outbox in all_outboxes: viewers, sources and peer links.
void broadcast_to_all(State& st, std::string_view text);
/// The same with a frame already built (a keyed one, say).
void broadcast_to_all(State& st, const std::shared_ptr<const Frame>& frame);

/// Every viewer but the one stored under `sender`; every viewer when no
/// viewer has that id (a source's id).
void relay_to_other_viewers(State& st, uint64_t sender, std::string_view text);

/// An id no connection has (ids start at 1): "no viewer to leave out".
inline constexpr uint64_t kNoSender = 0;

/// Every viewer but `sender` whose session holds one of `roles`; with no
/// roles, every viewer but `sender`. The frame is built only when someone
/// receives it.
void relay_to_viewers_in_roles(State& st, uint64_t sender, const std::vector<std::string>& roles,
                               std::string_view text);
/// The same with a frame already built (a binary one, say).
void relay_to_viewers_in_roles(State& st, uint64_t sender, const std::vector<std::string>& roles,
                               const std::shared_ptr<const Frame>& frame);

/// Whether the session of `conn_id` holds one of `roles` (never, for a
/// connection without a role or without a presence entry).
bool session_in_roles(const State& st, uint64_t conn_id, const std::vector<std::string>& roles);

}  // namespace rz
