// Keeping the daemon's copy of a panel current.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hub/state.hpp"

namespace rz {

/// Keeps what an update of the panel `id` sets. `roles`: those the update
/// names itself. Without any, the update is for everyone who may see the
/// panel: its position members go into the panel's record, the rest into
/// its stored state, and what it sets is no longer any role's own. With
/// some, what it sets is kept apart for each of those roles.
void apply_update(SourceEntry& e, const std::string& id, Json payload,
                  const std::vector<std::string>& roles = {});
/// The "update" messages that give a session of `role` the stored state of
/// `e`'s panels: for each panel, what updates for everyone set, then what
/// updates naming `role` set (a message naming that role). Whether the
/// session may see a panel at all is the caller's to check.
std::vector<Json> stored_update_messages(const SourceEntry& e, const std::optional<std::string>& role);
/// Forgets every stored state of the panel `id`.
void forget_update_state(SourceEntry& e, const std::string& id);
/// Moves the positions in every stored state of `e`'s panels by (dx, dy).
void offset_update_states(SourceEntry& e, double dx, double dy);
void offset_xy(Json& obj, double dx, double dy);

}  // namespace rz
