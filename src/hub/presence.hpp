// Welcome and presence of a connection, and the identity its entry shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/conn_identity.hpp"
#include "hub/state.hpp"

namespace rz {

/// Longest display name kept, in characters; a longer one is cut.
inline constexpr size_t kMaxNameChars = 64;
/// `name` cut to kMaxNameChars characters.
std::string display_name(std::string_view name);

Json welcome_message(const State& st, const ConnIdentity& s);
Json presence_entry(const ConnIdentity& s);
Json presence_message(const State& st);
/// Sends the presence list to every connection now. Each list is whole, so
/// a newer one replaces an older one still waiting in a backed-up queue
/// (key "p"): without that, every join and leave of a large crowd would
/// queue a copy of the whole list on every lagging connection.
void broadcast_presence(State& st);
/// After the presence entries changed. Broadcasts at once (and returns true)
/// unless the broadcasts so far have used up their share of
/// kPresenceBytesPerSecond: then the change waits for the scheduled flush,
/// with every other change until then. Each list names everyone and goes
/// to everyone, so without that a crowd coming or going would cost traffic
/// and time under the lock that grow with the square of its size.
bool presence_changed(State& st);
inline constexpr size_t kPresenceBytesPerSecond = size_t{1} << 30;
/// The shortest wait of a deferred change, so that a burst gathers.
inline constexpr std::chrono::milliseconds kPresenceGather{5};
/// Broadcasts the list if a change waits for it.
void flush_presence(State& st);
/// Enters a connection, whose record is in State under `s.conn_id`, into
/// the presence list. When the change is deferred, its `outbox` still
/// gets a list that holds it at once.
void join_presence(State& st, const ConnIdentity& s, const std::shared_ptr<Outbox>& outbox);
/// Name and colour of a presence entry ("?" and "#888" when missing).
std::pair<std::string, std::string> viewer_identity(const Json* entry);

}  // namespace rz
