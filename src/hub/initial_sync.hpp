// What brings a newcomer up to date: the sources' panels, shapes and
// drawings, the host canvas and the list of sources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hub/conn_identity.hpp"
#include "hub/state.hpp"

namespace rz {

/// The messages that bring a newcomer up to date, in sending order, each
/// with its coalescing key. A layer's drawing is the frame it keeps for its
/// current version, built here (under the caller's lock) when it has none.
std::vector<std::shared_ptr<const Frame>> initial_sync_frames(State& st, const ConnIdentity& s);
/// Their texts; with `keys`, the coalescing key of each (empty for none).
std::vector<std::string> initial_sync_messages(State& st, const ConnIdentity& s,
                                               std::vector<std::string>* keys = nullptr);

/// Called before a newcomer joins, without the lock: builds the drawings
/// its initial sync will hold that are not built for their current version
/// yet, outside the lock (which is held only to copy references to the
/// records and to keep the result), so that the join finds them ready.
/// A layer that keeps changing while it is built is tried again, then left
/// to the join.
void prepare_initial_sync(const StatePtr& sp, const ConnIdentity& s);
inline constexpr int kSyncBuildAttempts = 3;

}  // namespace rz
