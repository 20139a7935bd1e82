// Welcome, presence and the initial sync of a new connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/session_info.hpp"
#include "hub/state.hpp"

namespace rz {

Json welcome_message(const State& st, const SessionInfo& s);
Json presence_entry(const SessionInfo& s);
Json presence_message(const State& st);
/// Sends the presence list to every connection. Each list is whole, so a
/// newer one replaces an older one still waiting in a backed-up queue (key
/// "p"): without that, every join and leave of a large crowd would queue a
/// copy of the whole list on every lagging connection.
void broadcast_presence(State& st);
/// Serialised texts that bring a newcomer up to date, in sending order.
std::vector<std::string> initial_sync_messages(const State& st, const SessionInfo& s);
/// Name and colour of a presence entry ("?" and "#888" when missing).
std::pair<std::string, std::string> viewer_identity(const Json* entry);
std::optional<std::string> client_role(const State& st, uint64_t conn_id);

}  // namespace rz
