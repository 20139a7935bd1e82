// Drawing diffs, the host canvas, the sources' layers and the id mapping of
// records.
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

/// A viewer's "draw": split by destination. Takes the lock itself.
void handle_viewer_draw(const StatePtr& sp, uint64_t sender, const Json& msg);
/// A source's "draw" on its own layer (`e`, which `sender` owns), in its
/// own ids: qualified, kept and relayed to the viewers, or refused as a
/// viewer's draw on a full host canvas is. Caller holds the lock.
void handle_source_draw(State& st, SourceEntry& e, uint64_t sender, const Json& msg);

}  // namespace rz
