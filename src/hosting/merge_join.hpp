// A merge request: probe the peer, log in when a password is given, then
// record one peer link for the label.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hub/state.hpp"

namespace rz {

/// The whole join; nobody waits for it.
/// A link it records runs on `exec`.
boost::asio::awaitable<void> run_merge_join(boost::asio::any_io_executor exec, StatePtr sp,
                                            MergeJoinRequest req);

/// Starts run_merge_join detached on a strand of `exec`.
void spawn_merge_join(const boost::asio::any_io_executor& exec, const StatePtr& sp,
                      MergeJoinRequest req);

}  // namespace rz
