// The listener of an HTTP server: the accept loop, the table of connections
// it has accepted, and the shedding that keeps the exposed ones (still
// sending a request, or still writing a response) within their share of the
// descriptor table. What a connection exchanges is http_server.cpp's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace rz {

using tcp = boost::asio::ip::tcp;

/// One accepted connection, reachable from the listener while its exchanges run.
struct HttpConn {
    explicit HttpConn(tcp::socket s) : sock(std::move(s)), exec(sock.get_executor()) {}
    tcp::socket sock;
    boost::asio::any_io_executor exec;
    // On `exec` only.
    bool idle = true;            // waiting for a request's header
    bool in_handler = false;     // its request is with the route's handler
    uint64_t deadline_gen = 0;
    bool timed_out = false;      // the deadline cancelled a read or a write
    bool write_stalled = false;  // the client took none of a response in time
    // Its place among the exposed connections, and whether it has been
    // picked to make room; under the listener's lock.
    std::optional<std::list<std::shared_ptr<HttpConn>>::iterator> exposed_at;
    // Its place among the connections whose response waits on a full
    // socket; under the listener's lock.
    std::optional<std::list<std::shared_ptr<HttpConn>>::iterator> blocked_at;
    bool shed = false;
};

class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    /// `max_exposed` 0: the default bound (see exposed_bound()).
    HttpListener(tcp::acceptor acceptor, size_t max_exposed);

    /// Whether the listener is on a loopback address.
    bool loopback() const { return loopback_; }
    size_t max_exposed() const { return max_exposed_; }

    /// Spreads accepted connections over `execs` in turn; empty: the
    /// listener's executor. Call before run().
    void set_connection_executors(std::vector<boost::asio::any_io_executor> execs);

    /// Accepts until stop(), handing each connection to `serve` (on the
    /// connection's executor); then waits until every connection has ended.
    boost::asio::awaitable<void> run(std::function<void(std::shared_ptr<HttpConn>)> serve);

    /// Thread-safe. Closes the listener and cancels what idle connections wait on.
    void stop();
    bool stopping();

    /// `c` starts a request: from now until its handler runs, and again
    /// from its answer until its next request reaches the handler, it is
    /// exposed. Past the bound, the exposed connection that became so the
    /// longest ago is shed: a flood of connections that send slowly or never
    /// read ends its own members rather than locking newcomers out.
    void request_started(const std::shared_ptr<HttpConn>& c);
    /// The handler takes `c`'s request, and gives it back.
    void handler_started(const std::shared_ptr<HttpConn>& c);
    void handler_ended(const std::shared_ptr<HttpConn>& c);
    /// `c`'s response did not fit in its socket at once: until
    /// write_done(), the kernel holds what the client has not taken yet.
    /// Past blocked_bound() such connections, the one blocked the longest
    /// ago is shed, so that clients that never read cannot push the
    /// machine's TCP memory into pressure, whatever the descriptor limit.
    void write_blocked(const std::shared_ptr<HttpConn>& c);
    void write_done(const std::shared_ptr<HttpConn>& c);
    /// `c`'s exchanges are over (closed, or handed to an upgrade).
    void connection_ended(const std::shared_ptr<HttpConn>& c);

private:
    boost::asio::awaitable<void> accept_loop(std::function<void(std::shared_ptr<HttpConn>)> serve);
    void expose(const std::shared_ptr<HttpConn>& c);
    std::shared_ptr<HttpConn> take_oldest_locked();
    void forget_locked(const std::shared_ptr<HttpConn>& c);
    void shed(std::shared_ptr<HttpConn> c);
    void refuse_waiting();

    tcp::acceptor acceptor_;
    const size_t max_exposed_;
    const size_t max_blocked_;
    bool loopback_ = false;
    boost::asio::any_io_executor strand_;
    boost::asio::steady_timer all_done_;
    int spare_fd_ = -1;  // accept loop only
    std::vector<boost::asio::any_io_executor> conn_execs_;  // set before run()
    size_t next_exec_ = 0;                                   // accept loop only
    std::mutex mu_;
    bool stopping_ = false;
    std::unordered_set<std::shared_ptr<HttpConn>> conns_;
    // Exposed connections, the one exposed the longest ago first.
    std::list<std::shared_ptr<HttpConn>> exposed_;
    // Connections whose response waits on a full socket, the one blocked
    // the longest ago first.
    std::list<std::shared_ptr<HttpConn>> blocked_;
};

/// How many connections may be exposed at once per listener: a quarter of
/// the descriptor limit, at least 16.
size_t exposed_bound();
/// How many connections' responses may wait on a full socket at once per
/// listener: what half the kernel's TCP memory pressure mark holds at what
/// each may cost, at least 16.
size_t blocked_bound();

/// Closes a connection at once; bytes still unsent are dropped (a reset)
/// rather than left in the kernel for a peer that does not read.
void abort_connection(tcp::socket& sock);

}  // namespace rz
