// One WebSocket connection accepted on /ws: its reader and its writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "hub/state.hpp"

namespace rz {

/// Starts the session of an upgraded connection on its own strand and
/// returns at once. `leftover` holds bytes read past the upgrade request.
void spawn_ws_session(boost::asio::ip::tcp::socket socket, std::string leftover, StatePtr sp,
                      std::map<std::string, std::string> query, std::optional<std::string> role);

/// The idle limit between two frames, from KORVEL_HEARTBEAT_TIMEOUT (seconds,
/// read anew on each call); 30 s when unset or unusable. Values beyond what
/// the type holds are clamped, which is the same as no limit.
std::chrono::nanoseconds heartbeat_timeout();

/// The same rule applied to one value of the variable (null: unset).
std::chrono::nanoseconds parse_heartbeat_timeout(const char* value);

}  // namespace rz
