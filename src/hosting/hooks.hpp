// Connects the hub's host and merge commands to the hosting side.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <vector>

#include "hub/state.hpp"

namespace rz {

/// Fills sp->hooks so that "ui" host actions and merge requests start their
/// tasks on `exec`; the LAN server spreads its connections over `loops` as
/// the main listener does. Called once at start-up, before serving.
void install_hosting_hooks(const StatePtr& sp, const boost::asio::any_io_executor& exec,
                           const std::vector<boost::asio::any_io_executor>& loops);

}  // namespace rz
