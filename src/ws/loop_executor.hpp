// Executors for connections. A connection's reader and writer must never run
// at the same time; on an event loop that exactly one thread runs, that holds
// by itself, so such a loop's executor is used as it is. Everywhere else the
// connection gets a strand of its own.
//
// The plain loop executor also fits inside a type-erased executor without an
// allocation, where a strand is allocated again on every copy (that is, on
// every asynchronous operation).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace rz {

/// Declares that exactly one thread runs `ctx` from now on, until the
/// process ends or `forget_single_thread_loop` is called.
void register_single_thread_loop(const boost::asio::execution_context& ctx);
void forget_single_thread_loop(const boost::asio::execution_context& ctx);

/// True when `ex` runs its work on a registered single-thread loop.
bool runs_on_single_thread_loop(const boost::asio::any_io_executor& ex);

/// `ex` itself on a single-thread loop, otherwise a new strand over `ex`.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

}  // namespace rz
