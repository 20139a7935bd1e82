// The coalescing keys that producers give their messages, in one namespace:
// a backed-up queue keeps only the later of two messages with one key
// (outbox.hpp). Each kind of key starts with its own letter, and a key
// spells out its parts so that two different messages never share one by
// accident.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace rz {

/// An "update" of the panel `id` that carries `payload`. It names the panel
/// and the members the payload sets (the later values of the same members
/// replace the earlier ones), each part preceded by its length. A payload
/// that adds to what came before (`plot_extend`, `data_patch`) replaces
/// nothing and is never replaced: its key is empty, as is that of a payload
/// that is no object.
std::string update_key(std::string_view id, const Json& payload);
/// The same for a whole "update" message, by its "id" and "payload"; empty
/// when it has no string "id" or no "payload".
std::string update_message_key(const Json& message);
/// A binary stream frame: "b:"+kind+":"+name for a frame whose name parses,
/// of any kind but 6 (file bodies, never replaced); empty otherwise.
std::string stream_key(std::string_view frame);
/// The presence list: each one names everyone.
inline constexpr std::string_view kPresenceKey = "p";

}  // namespace rz
