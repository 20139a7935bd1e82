// Keeping the daemon's copy of a panel current.
#pragma once

#include <string>
#include <string_view>

#include "hub/state.hpp"

namespace rz {

void apply_update(SourceEntry& e, const std::string& id, Json payload);
/// The coalescing key of an "update" of `id` that carries `payload`: a
/// backed-up queue keeps only the later of two updates with one key, so the
/// key names the members the payload sets (the later values of the same
/// members replace the earlier ones). A payload that adds to what came
/// before (`plot_extend`, `data_patch`) replaces nothing and is never
/// replaced: its key is empty, as is that of a payload that is no object.
std::string update_coalesce_key(std::string_view id, const Json& payload);
/// The same for a whole "update" message, by its "id" and "payload".
std::string update_message_key(const Json& update);
void offset_xy(Json& obj, double dx, double dy);

}  // namespace rz
