// The peer link: an outgoing WebSocket to another daemon's /ws, registered
// here as one more source, reconnecting once a second until removed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/state.hpp"

namespace rz {

/// `url` with "proxy=1" added to its query ("?" or "&").
std::string peer_target_url(std::string_view url);

/// The cookie header value for a login token, or nothing when the value
/// could not travel as a header (a control byte other than tab, or DEL).
std::optional<std::string> peer_cookie_value(const std::optional<std::string>& token);

/// Starts the link task on `exec` and returns its handle for
/// merge_tasks. stop() ends the link for good; it never takes the State lock
/// and never waits, so it may be called with the lock held. Dropping the
/// handle without stop() leaves the link running.
std::unique_ptr<StopHandle> start_peer_link(const boost::asio::any_io_executor& exec,
                                            const StatePtr& sp, std::string url, std::string label,
                                            std::optional<std::string> token);

/// Delay between the end of one attempt and the start of the next.
inline constexpr std::chrono::seconds kPeerReconnectDelay{1};

}  // namespace rz
