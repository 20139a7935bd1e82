// Drawing diffs, the host canvas and the id mapping of records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hub/state.hpp"

namespace rz {

using IdMap = std::function<std::string(const std::string&)>;

Json remap_diff(const Json& diff, const IdMap& map);
std::string after_colon(std::string_view id);

/// Applies a diff to a map of records: "added" stored, "updated" stores its
/// "after" record (or the value itself when it is not a pair), "removed"
/// erased. The diff's records are moved out.
void apply_diff(std::unordered_map<std::string, Json>& records, Json& diff);

/// A viewer's "draw": split by destination. Takes the lock itself.
void handle_viewer_draw(const StatePtr& sp, uint64_t sender, const Json& msg);

}  // namespace rz
