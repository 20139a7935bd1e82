// The read loop of a connection joined to the hub: a session accepted on /ws
// and a peer link to another daemon both read through it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "hub/conn_identity.hpp"
#include "hub/state.hpp"

namespace rz {

class WsConnection;

/// Reads `c`'s messages until it ends (closed, failed, timed out, or idle
/// for `idle`; nothing: no idle limit) and hands each one to the hub as
/// `who`'s: text to the source's or the viewer's dispatcher, binary to the
/// relay. A message whose handling throws is dropped like bad input and the
/// loop goes on; an exception of the read itself ends the loop through the
/// caller. Once the hub has closed `outbox` (its login session ended, its
/// source was removed), what the peer still sends is not handled and the
/// loop ends. Runs on the connection's serial executor. It owns what it
/// reads with, so that a session can run it as its only coroutine.
boost::asio::awaitable<void> run_read_loop(std::shared_ptr<WsConnection> c, StatePtr sp,
                                           ConnIdentity who, std::shared_ptr<Outbox> outbox,
                                           std::optional<std::chrono::nanoseconds> idle);

}  // namespace rz
