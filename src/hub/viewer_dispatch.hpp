// Every JSON message of a viewer, and every message a source does not handle.
#pragma once

#include <cstdint>

#include "hub/state.hpp"

namespace rz {

/// Takes the State lock itself, at most once; never waits.
void handle_client_message(const StatePtr& sp, uint64_t conn_id, Json msg);

}  // namespace rz
