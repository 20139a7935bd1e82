// Serving a router on a bound listener: one HTTP/1.1 exchange task per
// connection that the listener (server/http_listener) accepts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/input_pace.hpp"
#include "server/router.hpp"

namespace rz {

/// The request as handlers see it, from a parsed header (`upgrade`: the
/// parser saw a request for a protocol upgrade). Body and path parameter
/// are filled later, by route.
HttpRequest request_from_header(const http::request_header<>& msg, bool upgrade);

/// What a connection may take while it sends a request.
struct HttpLimits {
    /// How long a request's header block may take, counted from the
    /// connection's start or the previous response. Before login (a
    /// protected canvas, no valid session) it bounds the body too.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    /// How long a request body may go without a byte.
    std::chrono::milliseconds body_stall_timeout = std::chrono::seconds(30);
    /// A body still arriving this long after its first byte must have
    /// averaged `body_min_rate` bytes a second since that byte.
    std::chrono::milliseconds body_rate_grace = kInputPaceGrace;
    uint64_t body_min_rate = kInputPaceBytesPerSecond;
    /// How long writing a response may go without the client taking a byte.
    std::chrono::milliseconds write_stall_timeout = std::chrono::seconds(60);
    /// Connections still sending a request or writing a response, at most;
    /// past it the one exposed so the longest ago is closed. 0: the
    /// listener's default (a quarter of the descriptor limit, see
    /// exposed_bound()).
    size_t max_unfinished = 0;
};

/// When reading a body ends unless more of it comes first: the stall
/// time-out after `last_byte`, and from `first_byte` on (when one came) the
/// moment the average since then falls below the minimum rate.
std::chrono::steady_clock::time_point body_deadline(
    const HttpLimits& limits, std::optional<std::chrono::steady_clock::time_point> first_byte,
    std::chrono::steady_clock::time_point last_byte, uint64_t bytes);

class HttpServer {
public:
    /// A connection that runs out of the limits' times is closed without an
    /// answer. On a loopback listener, only requests whose Host names this
    /// machine (or the --self-url or running tunnel's host) are served.
    static std::shared_ptr<HttpServer> create(tcp::acceptor acceptor, RouterPtr router,
                                              HttpLimits limits = {});

    /// Spreads accepted connections over `execs` in turn (one event loop per
    /// core); empty, the default: they all run on the listener's executor.
    /// Call before run().
    void set_connection_executors(std::vector<boost::asio::any_io_executor> execs);

    /// Accepts and serves until stop(); then waits until every HTTP
    /// connection has ended (upgraded ones no longer count) and returns.
    boost::asio::awaitable<void> run();

    /// Thread-safe. Closes the listener; each connection ends once the
    /// request it is serving, if any, has been answered.
    void stop();

    struct Impl;  // defined in http_server.cpp

private:
    explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace rz
