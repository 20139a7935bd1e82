// Drawing diffs, the host canvas and the id mapping of records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/state.hpp"

namespace rz {

using IdMap = std::function<std::string(const std::string&)>;

Json remap_diff(const Json& diff, const IdMap& map);
Json remap_record(const Json& record, const IdMap& map);
std::string after_colon(std::string_view id);

/// A viewer's "draw": split by destination. Takes the lock itself.
void handle_viewer_draw(const StatePtr& sp, uint64_t sender, const Json& msg);

}  // namespace rz
