// The peer link: an outgoing WebSocket to another daemon's /ws, registered
// here as one more source. Once connected it reconnects once a second until
// removed; until then it backs off and, in the end, gives up.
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

/// The waits between the end of one attempt and the start of the next. A
/// link that has never connected waits `first_retry`, doubled after each
/// failure up to `longest_retry`, and gives up once a failure comes
/// `give_up_after` or more after its start; one that has been connected
/// waits `reconnect` each time, for as long as it is not removed. An
/// attempt whose connection and handshake take longer than
/// `handshake_timeout` fails.
struct PeerLinkTimings {
    std::chrono::milliseconds first_retry{1'000};
    std::chrono::milliseconds longest_retry{60'000};
    std::chrono::milliseconds give_up_after{600'000};
    std::chrono::milliseconds reconnect{1'000};
    std::chrono::milliseconds handshake_timeout{10'000};
};

/// The wait after failure number `failures` (1 for the first) of a link that
/// has never connected, `elapsed` after its start; nothing once it gives up.
std::optional<std::chrono::milliseconds> never_connected_wait(const PeerLinkTimings& t,
                                                              unsigned failures,
                                                              std::chrono::milliseconds elapsed);

/// Starts the link task on `exec` and returns its handle for
/// merge_tasks. stop() ends the link for good; it never takes the State lock
/// and never waits, so it may be called with the lock held. Dropping the
/// handle without stop() leaves the link running. A link that gives up takes
/// its own handle out of merge_tasks (under `label`, when it is there).
std::unique_ptr<StopHandle> start_peer_link(const boost::asio::any_io_executor& exec,
                                            const StatePtr& sp, std::string url, std::string label,
                                            std::optional<std::string> token,
                                            PeerLinkTimings timings = {});

}  // namespace rz
