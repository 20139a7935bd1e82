// What brings a newcomer up to date: the sources' panels, shapes and
// drawings, the host canvas and the list of sources.
#pragma once

#include <string>
#include <vector>

#include "hub/session_info.hpp"
#include "hub/state.hpp"

namespace rz {

/// Serialised texts that bring a newcomer up to date, in sending order;
/// with `keys`, the coalescing key of each (empty for none) is added there.
std::vector<std::string> initial_sync_messages(const State& st, const SessionInfo& s,
                                               std::vector<std::string>* keys = nullptr);

}  // namespace rz
