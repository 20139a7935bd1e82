// Sending one text to many connections. The caller holds the State lock;
// the text is encoded once and the same frame is queued on every recipient.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace rz
