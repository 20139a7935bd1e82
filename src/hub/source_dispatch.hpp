// Every JSON message of a source or a peer link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/state.hpp"

namespace rz {

/// Takes the State lock itself, at most once per message.
void handle_source_message(const StatePtr& sp, const std::string& label, uint64_t conn_id,
                           Json msg);

/// `sid` + ":" + `id`, whatever `id` holds.
std::string format_qualified_id(std::string_view sid, std::string_view id);
/// A reference that already names a registered source is kept; any other
/// gets the prefix.
std::string qualify_id(const State& st, std::string_view prefix, std::string_view ref);
Json prefix_shape_ids(const Json& list, std::string_view prefix);
Json prefix_shape_refs(const Json& list, std::string_view prefix);

}  // namespace rz
