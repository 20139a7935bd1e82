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

/// Starts the session of an upgraded connection on its own strand and
/// returns at once. `leftover` holds bytes read past the upgrade request;
/// `slot` is held for as long as the session lives.
void spawn_ws_session(boost::asio::ip::tcp::socket socket, std::string leftover, StatePtr sp,
                      std::map<std::string, std::string> query, std::optional<std::string> role,
                      std::shared_ptr<void> slot = nullptr);

}  // namespace rz
