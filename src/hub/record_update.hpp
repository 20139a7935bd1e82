// Keeping the daemon's copy of a panel current.
#pragma once

#include <string>
#include <string_view>

#include "hub/state.hpp"

namespace rz {

void apply_update(SourceEntry& e, const std::string& id, Json payload);
void offset_xy(Json& obj, double dx, double dy);

}  // namespace rz
