// The hosting status object and its broadcast. The caller holds the lock.
#pragma once

#include "hub/state.hpp"

namespace rz {

Json hosting_status_json(const State& st);
void broadcast_hosting_status(State& st);

}  // namespace rz
