// A merge request: probe the peer, log in when a password is given, then
// record one peer link for the label.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/state.hpp"

namespace rz {

/// The whole join; nobody waits for it.
boost::asio::awaitable<void> run_merge_join(StatePtr sp, MergeJoinRequest req);

/// Starts run_merge_join detached on the state's executor.
void spawn_merge_join(const StatePtr& sp, MergeJoinRequest req);

}  // namespace rz
