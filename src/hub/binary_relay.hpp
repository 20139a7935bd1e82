// Binary frames: kind byte, name length byte, UTF-8 name, payload.
#pragma once

#include <string>
#include <string_view>

#include "hub/state.hpp"

namespace rz {

/// Same kind and payload under `new_name` (at most 255 bytes).
std::string rename_frame(std::string_view frame, std::string_view new_name);

/// Takes the State lock itself; the caller must not hold it.
void relay_binary_frame(const StatePtr& sp, bool from_source, const std::string& label,
                        std::string frame);

}  // namespace rz
