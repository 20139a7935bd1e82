// Presence changes sent together: the hub marks the list changed and says
// when it should go; one timer per burst broadcasts it then.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "hub/state.hpp"

namespace rz {

/// Installs State's presence scheduler: the first change after a broadcast
/// starts a timer on `exec`, whose end broadcasts the list. Takes the lock.
void install_presence_flush(const StatePtr& sp, const boost::asio::any_io_executor& exec);

}  // namespace rz
