// One WebSocket connection accepted on /ws: its reader and its writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "hub/state.hpp"

namespace rz {

/// Starts the session of an upgraded connection on the connection's serial
/// executor (the socket's event loop itself when one thread runs it, as the
/// daemon's loops are; else a strand) and returns at once. `leftover` holds
/// bytes read past the upgrade request; `login_token` names the login
/// session it is opened with (empty: none), whose end closes it; `slot` is
/// held for as long as the session lives.
void spawn_ws_session(boost::asio::ip::tcp::socket socket, std::string leftover, StatePtr sp,
                      std::map<std::string, std::string> query, std::optional<std::string> role,
                      std::string login_token = {}, std::shared_ptr<void> slot = nullptr);

}  // namespace rz
