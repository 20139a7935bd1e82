#include "server/http_listener.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "ws/loop_executor.hpp"

namespace rz {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kAcceptRetryPause = 1s;
// After the descriptor table was found full and one descriptor freed: long
// enough that the accept loop never spins, short enough that a shed
// connection's place is taken at once.
constexpr auto kFullTablePause = 20ms;
// At most this many waiting connections are taken and closed at a time
// when there is nothing to shed.
constexpr int kRefuseBatch = 64;
// What the kernel may hold for one exposed connection, as the exchange
// bounds it: unsent response bytes (see kUnsentBound in http_server.cpp),
// the segments in flight and the requests a client pipelined, with the
// kernel's own overhead on each.
constexpr uint64_t kExposedSocketCost = 512 * 1024;

const auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool out_of_descriptors(const boost::system::error_code& ec) {
    // EMFILE for the process, ENFILE for the system.
    return ec == asio::error::no_descriptors ||
           ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

bool skip_at_once(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

void close_socket(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

// Half of the kernel's TCP memory pressure mark, in bytes; nothing when it
// cannot be read.
std::optional<uint64_t> tcp_memory_share() {
    std::ifstream f("/proc/sys/net/ipv4/tcp_mem");
    uint64_t low = 0, pressure = 0;
    if (!(f >> low >> pressure) || pressure == 0) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    return pressure * static_cast<uint64_t>(page > 0 ? page : 4096) / 2;
}

}  // namespace

// A quarter of the descriptor limit: every exposed connection holds one
// descriptor, and the other three quarters stay for what has passed the
// front door (WebSocket sessions, requests in their handlers, the event
// loops and the ledger), and for the LAN listener's own quarter when it
// runs. At least 16, so that a tiny limit still serves.
size_t exposed_bound() {
    size_t bound = 1 << 16;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        bound = static_cast<size_t>(rl.rlim_cur / 4);
    return std::max<size_t>(16, bound);
}

// Only connections whose response waits on a full socket hold much of the
// kernel's memory; a request still arriving (a crowd's upgrades) holds
// little, so it counts toward the descriptors' bound alone.
size_t blocked_bound() {
    size_t bound = 1 << 16;
    if (auto share = tcp_memory_share()) bound = static_cast<size_t>(*share / kExposedSocketCost);
    return std::max<size_t>(16, bound);
}

void abort_connection(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
}

HttpListener::HttpListener(tcp::acceptor acceptor, size_t max_exposed)
    : acceptor_(std::move(acceptor)),
      max_exposed_(max_exposed ? max_exposed : exposed_bound()),
      max_blocked_(blocked_bound()),
      strand_(asio::make_strand(acceptor_.get_executor())),
      all_done_(strand_) {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    loopback_ = !ec && ep.address().is_loopback();
    // Only refuse_waiting() accepts synchronously; it must never block.
    acceptor_.non_blocking(true, ec);
}

void HttpListener::set_connection_executors(std::vector<asio::any_io_executor> execs) {
    conn_execs_ = std::move(execs);
}

bool HttpListener::stopping() {
    std::lock_guard lk(mu_);
    return stopping_;
}

void HttpListener::request_started(const std::shared_ptr<HttpConn>& c) { expose(c); }

void HttpListener::handler_started(const std::shared_ptr<HttpConn>& c) {
    c->in_handler = true;
    std::lock_guard lk(mu_);
    forget_locked(c);
}

void HttpListener::handler_ended(const std::shared_ptr<HttpConn>& c) {
    c->in_handler = false;
    expose(c);
}

void HttpListener::expose(const std::shared_ptr<HttpConn>& c) {
    std::shared_ptr<HttpConn> victim;
    {
        std::lock_guard lk(mu_);
        if (c->shed || c->exposed_at) return;  // already closing, or counted
        c->exposed_at = exposed_.insert(exposed_.end(), c);
        if (exposed_.size() > max_exposed_) victim = take_oldest_locked();
    }
    if (victim) shed(std::move(victim));
}

void HttpListener::write_blocked(const std::shared_ptr<HttpConn>& c) {
    std::shared_ptr<HttpConn> victim;
    {
        std::lock_guard lk(mu_);
        if (c->shed || c->blocked_at) return;
        c->blocked_at = blocked_.insert(blocked_.end(), c);
        if (blocked_.size() > max_blocked_) {
            victim = std::move(blocked_.front());
            blocked_.pop_front();
            victim->blocked_at.reset();
            forget_locked(victim);
            victim->shed = true;
        }
    }
    if (victim) shed(std::move(victim));
}

void HttpListener::write_done(const std::shared_ptr<HttpConn>& c) {
    std::lock_guard lk(mu_);
    if (!c->blocked_at) return;
    blocked_.erase(*c->blocked_at);
    c->blocked_at.reset();
}

void HttpListener::connection_ended(const std::shared_ptr<HttpConn>& c) {
    std::lock_guard lk(mu_);
    forget_locked(c);
    conns_.erase(c);
    if (stopping_ && conns_.empty()) asio::post(strand_, [self = shared_from_this()] { self->all_done_.cancel(); });
}

std::shared_ptr<HttpConn> HttpListener::take_oldest_locked() {
    if (exposed_.empty()) return nullptr;
    auto c = std::move(exposed_.front());
    exposed_.pop_front();
    c->exposed_at.reset();
    if (c->blocked_at) {
        blocked_.erase(*c->blocked_at);
        c->blocked_at.reset();
    }
    c->shed = true;
    return c;
}

void HttpListener::forget_locked(const std::shared_ptr<HttpConn>& c) {
    if (c->exposed_at) {
        exposed_.erase(*c->exposed_at);
        c->exposed_at.reset();
    }
    if (c->blocked_at) {
        blocked_.erase(*c->blocked_at);
        c->blocked_at.reset();
    }
}

// Closes a connection picked by take_oldest_locked() on its own executor,
// if it is still exposed by then; otherwise (its handler took it meanwhile)
// it counts again once the handler is done.
void HttpListener::shed(std::shared_ptr<HttpConn> c) {
    auto exec = c->exec;
    asio::post(exec, [c = std::move(c), self = shared_from_this()] {
        if (!c->in_handler) {
            // A response the client is not taking is dropped with it.
            int unsent = 0;
            if (::ioctl(c->sock.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0)
                abort_connection(c->sock);
            else
                close_socket(c->sock);
            return;
        }
        std::lock_guard lk(self->mu_);
        c->shed = false;
    });
}

// The descriptor table is full and nothing can be shed: the connections
// waiting on the listener are taken with the spare descriptor and closed at
// once, instead of waiting there with the listener readable for ever.
void HttpListener::refuse_waiting() {
    if (spare_fd_ >= 0) ::close(spare_fd_);
    spare_fd_ = -1;
    for (int i = 0; i < kRefuseBatch; ++i) {
        boost::system::error_code ec;
        tcp::socket s = acceptor_.accept(ec);
        if (ec) break;
        close_socket(s);
    }
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

asio::awaitable<void> HttpListener::run(std::function<void(std::shared_ptr<HttpConn>)> serve) {
    co_await asio::co_spawn(strand_, accept_loop(std::move(serve)), asio::use_awaitable);
}

asio::awaitable<void> HttpListener::accept_loop(std::function<void(std::shared_ptr<HttpConn>)> serve) {
    // A descriptor kept open to be given up when the table is full, so that
    // a waiting connection can still be taken off the listener and closed.
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    asio::any_io_executor base = acceptor_.get_executor();
    for (;;) {
        asio::any_io_executor conn_exec = serial_executor(
            conn_execs_.empty() ? base : conn_execs_[next_exec_++ % conn_execs_.size()]);
        auto [ec, sock] = co_await acceptor_.async_accept(conn_exec, tuple_awaitable);
        if (stopping()) {
            if (!ec) close_socket(sock);
            break;
        }
        if (ec) {
            if (skip_at_once(ec)) continue;
            std::chrono::milliseconds wait = kAcceptRetryPause;
            if (out_of_descriptors(ec)) {
                // Free a descriptor: the connection exposed the longest ago
                // goes, or else the ones waiting here are refused.
                std::shared_ptr<HttpConn> victim;
                {
                    std::lock_guard lk(mu_);
                    victim = take_oldest_locked();
                }
                if (victim) shed(std::move(victim));
                else refuse_waiting();
                wait = kFullTablePause;
            }
            asio::steady_timer pause(strand_, wait);
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        auto c = std::make_shared<HttpConn>(std::move(sock));
        {
            std::lock_guard lk(mu_);
            conns_.insert(c);
        }
        serve(std::move(c));
    }
    if (spare_fd_ >= 0) ::close(spare_fd_);
    spare_fd_ = -1;
    // Stopped: wait for the connections still being served.
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (conns_.empty()) break;
        }
        all_done_.expires_at(asio::steady_timer::time_point::max());
        co_await all_done_.async_wait(tuple_awaitable);
    }
}

void HttpListener::stop() {
    std::vector<std::shared_ptr<HttpConn>> conns;
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        stopping_ = true;
        conns.assign(conns_.begin(), conns_.end());
    }
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->acceptor_.close(ec);
        self->all_done_.cancel();
    });
    for (auto& c : conns) {
        asio::post(c->exec, [c] {
            if (c->idle) {
                boost::system::error_code ec;
                c->sock.cancel(ec);
            }
        });
    }
}

}  // namespace rz
