// Server start-up: ledger, State, listener, banner, serving.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <vector>

#include "server/config.hpp"
#include "hub/state.hpp"

namespace rz {

/// Raises the soft descriptor limit to the hard one: every connection holds
/// a descriptor. Call before anything opens its own.
void raise_descriptor_limit();

/// Called once with the finished State, the daemon's executor and the event
/// loops that connections are spread over, before the listener is bound, for
/// the parts of the daemon that hook themselves in (hosting) and start tasks
/// of their own.
using PrepareFn = std::function<void(const StatePtr&, const boost::asio::any_io_executor&,
                                     const std::vector<boost::asio::any_io_executor>&)>;

/// Runs the daemon on the current executor, spreading accepted connections
/// over `loops` in turn. Never returns while serving; a bind error prints
/// "[korveld] ..." on stderr and ends the process with exit code 1.
boost::asio::awaitable<void> run_server(ServerConfig cfg,
                                        std::vector<boost::asio::any_io_executor> loops,
                                        PrepareFn prepare = {});

/// Hosting control when not configured: on exactly for a loopback host.
bool default_ui_hosting(const boost::asio::ip::address& host);

/// The banner's address: unspecified hosts as 127.0.0.1, IPv6 in brackets.
std::string display_address(const boost::asio::ip::address& host, uint16_t port);

/// Runs `ctx` until it is stopped: a completion handler that throws ends
/// only itself, never the thread or the process.
void run_until_stopped(boost::asio::io_context& ctx);

/// The run id: lowercase hex Unix nanoseconds.
std::string make_run_id();

}  // namespace rz
