// Panel operations from viewers back to the owning source, and responses.
#pragma once

#include <cstdint>
#include <string>

#include "hub/state.hpp"

namespace rz {

/// "input", "set_props", "layout", "request", "graveyard", "restore" with a
/// string "id". Takes the lock itself.
void handle_component_message(const StatePtr& sp, uint64_t sender, const Json& msg,
                              const std::string& type, const std::string& id);

/// A source's "response". Takes the lock itself.
void handle_response(const StatePtr& sp, const Json& msg);

}  // namespace rz
