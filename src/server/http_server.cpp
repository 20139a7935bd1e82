#include "server/http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "ws/loop_executor.hpp"
#include "server/auth.hpp"
#include "server/request_guard.hpp"

namespace rz {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr auto kAcceptRetryPause = 1s;
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr auto kLingerTime = 1s;
constexpr size_t kLingerBytes = 4 * 1024 * 1024;

const auto tuple_awaitable = asio::as_tuple(use_awaitable);

// One accepted connection, reachable from stop() while its task runs.
struct ConnCtl {
    explicit ConnCtl(tcp::socket s) : sock(std::move(s)), exec(sock.get_executor()) {}
    tcp::socket sock;
    asio::any_io_executor exec;
    bool idle = true;        // waiting for a request's header; strand only
    uint64_t deadline_gen = 0;  // strand only
    bool timed_out = false;     // the deadline cancelled a read; strand only
};

// Cancels the connection's reads once `after` has passed, unless the
// deadline is moved again (or cancelled) first.
void arm_deadline(const std::shared_ptr<ConnCtl>& c, asio::steady_timer& deadline,
                  std::chrono::milliseconds after) {
    uint64_t gen = ++c->deadline_gen;
    deadline.expires_after(after);
    deadline.async_wait([c, gen](boost::system::error_code ec) {
        if (!ec && c->deadline_gen == gen) {
            c->timed_out = true;
            boost::system::error_code ignored;
            c->sock.cancel(ignored);
        }
    });
}

void disarm_deadline(const std::shared_ptr<ConnCtl>& c, asio::steady_timer& deadline) {
    ++c->deadline_gen;
    deadline.cancel();
}

// A complete first line "METHOD SP target SP" whose version is too short to
// be one. The parser would wait for more bytes until the header time-out;
// such a request is refused at once.
bool request_line_lacks_version(std::string_view buffered) {
    size_t eol = buffered.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = buffered.substr(0, eol);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    return line.size() - sp2 - 1 < 8;  // "HTTP/x.y"
}

// The host names a loopback listener serves besides its own machine's: those
// of --self-url and of the running tunnel.
std::vector<std::string> configured_host_names(const StatePtr& sp) {
    std::vector<std::string> out;
    if (!sp) return out;
    std::lock_guard lk(sp->mu);
    for (const auto* url : {&sp->st.self_url, &sp->st.tunnel_url}) {
        if (!*url) continue;
        if (auto h = url_host(**url)) out.push_back(std::move(*h));
    }
    return out;
}

std::string head_text(unsigned version, const HttpResponse& r, bool with_length) {
    std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(r.status);
    out += ' ';
    out += std::string_view(http::obsolete_reason(static_cast<http::status>(r.status)));
    out += "\r\n";
    for (const auto& f : r.headers) {
        out += std::string_view(f.name_string().data(), f.name_string().size());
        out += ": ";
        out += std::string_view(f.value().data(), f.value().size());
        out += "\r\n";
    }
    if (with_length) {
        out += "Content-Length: ";
        out += std::to_string(r.body_view().size());
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

awaitable<bool> write_response(tcp::socket& sock, unsigned version, const HttpResponse& r,
                               bool head_only) {
    bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
    std::string head = head_text(version, r, !no_body);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::const_buffer()};
    if (!head_only && !no_body) bufs[1] = asio::buffer(r.body_view().data(), r.body_view().size());
    auto [ec, n] = co_await asio::async_write(sock, bufs, tuple_awaitable);
    (void)n;
    co_return !ec;
}

// Completes when the client closed its end (or the socket failed).
awaitable<void> watch_client_gone(tcp::socket& sock) {
    for (;;) {
        auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, tuple_awaitable);
        if (ec) co_return;
        char b;
        ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
        // Bytes of a next request are waiting: look again a little later.
        asio::steady_timer t(sock.get_executor(), 50ms);
        auto [tec] = co_await t.async_wait(tuple_awaitable);
        if (tec) co_return;
    }
}

void close_socket(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

}  // namespace

HttpRequest request_from_header(const http::request_header<>& msg, bool upgrade) {
    HttpRequest req;
    req.method = msg.method();
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.headers = static_cast<const http::fields&>(msg);
    req.upgradable = msg.version() >= 11 && upgrade;
    return req;
}

struct HttpServer::Impl {
    Impl(tcp::acceptor a, RouterPtr r, std::chrono::milliseconds t, std::chrono::milliseconds bt)
        : acceptor(std::move(a)),
          router(std::move(r)),
          header_timeout(t),
          body_stall_timeout(bt),
          strand(asio::make_strand(acceptor.get_executor())),
          all_done(strand) {
        boost::system::error_code ec;
        auto ep = acceptor.local_endpoint(ec);
        loopback_listener = !ec && ep.address().is_loopback();
    }

    tcp::acceptor acceptor;
    RouterPtr router;
    std::chrono::milliseconds header_timeout;
    std::chrono::milliseconds body_stall_timeout;
    bool loopback_listener = false;
    asio::any_io_executor strand;
    asio::steady_timer all_done;
    std::mutex mu;
    bool stopping = false;
    std::unordered_set<std::shared_ptr<ConnCtl>> conns;
    std::vector<asio::any_io_executor> conn_execs;  // set before run()
    size_t next_exec = 0;                            // accept loop only

    bool is_stopping() {
        std::lock_guard lk(mu);
        return stopping;
    }

    void connection_ended(const std::shared_ptr<ConnCtl>& c, const std::shared_ptr<Impl>& self) {
        std::lock_guard lk(mu);
        conns.erase(c);
        if (stopping && conns.empty())
            asio::post(strand, [self] { self->all_done.cancel(); });
    }
};

namespace {

// One request/response exchange. Returns false when the connection must end.
awaitable<bool> serve_one(const std::shared_ptr<HttpServer::Impl>& impl,
                          const std::shared_ptr<ConnCtl>& c, beast::flat_buffer& buf,
                          asio::steady_timer& deadline) {
    tcp::socket& sock = c->sock;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // checked per route below

    // The header block must arrive within the time-out, counted from the
    // previous response (or the connection's start).
    arm_deadline(c, deadline, impl->header_timeout);
    if (impl->is_stopping()) co_return false;
    c->idle = true;
    // The request line first, to catch one without a version.
    for (;;) {
        std::string_view seen(static_cast<const char*>(buf.data().data()), buf.size());
        if (seen.find("\r\n") != std::string_view::npos || buf.size() >= kHeaderLimit) break;
        auto [lec, ln] = co_await sock.async_read_some(buf.prepare(4096), tuple_awaitable);
        if (lec) co_return false;  // gone, timed out or stopped before a request
        buf.commit(ln);
    }
    if (request_line_lacks_version(
            std::string_view(static_cast<const char*>(buf.data().data()), buf.size()))) {
        disarm_deadline(c, deadline);
        c->idle = false;
        auto bad = HttpResponse::text(400, http::make_error_code(http::error::bad_version).message());
        co_await write_response(sock, 11, bad, false);
        co_return false;
    }
    auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, tuple_awaitable);
    (void)rn;
    disarm_deadline(c, deadline);
    c->idle = false;
    if (rec) {
        if (rec.category() == http::make_error_code(http::error::bad_target).category() &&
            rec != http::error::end_of_stream && rec != http::error::partial_message) {
            auto bad = HttpResponse::text(rec == http::error::header_limit ? 431 : 400,
                                          rec.message());
            co_await write_response(sock, 11, bad, false);
        }
        co_return false;
    }

    const auto& msg = parser.get();
    unsigned version = msg.version();
    HttpRequest req = request_from_header(msg, parser.upgrade());
    bool head_only = req.method == http::verb::head;
    bool keep_alive = version >= 11 && msg.keep_alive();

    const Router& router = *impl->router;
    HttpResponse resp;
    bool answered = false;
    auto hosts = host_values(msg);
    HostVerdict host_verdict = check_host(hosts, version, impl->loopback_listener, {});
    if (host_verdict == HostVerdict::Refused)
        host_verdict = check_host(hosts, version, true, configured_host_names(router.state));
    if (host_verdict == HostVerdict::Malformed) {
        resp = HttpResponse::text(400, "missing or repeated Host header");
        answered = true;
    } else if (host_verdict == HostVerdict::Refused) {
        resp = HttpResponse::text(403, "host not allowed");
        answered = true;
    }

    RouteMatch m = router.match(req.method, req.path);
    if (answered) {
        // refused on its Host
    } else if (!m.route && !m.allow.empty()) {
        resp.status = 405;
        resp.headers.set(http::field::allow, m.allow);
        answered = true;
    } else if (m.route && !m.param.empty()) {
        req.path_param = percent_decode(m.param);
        if (auto err = utf8_error(req.path_param)) {
            resp = HttpResponse::text(400, "Invalid URL: " + *err);
            answered = true;
        }
    }

    // The gate decides on the header alone, whether or not a body follows.
    if (!answered && m.route && m.route->before_body) {
        if (auto early = m.route->before_body(router.state, req)) {
            resp = std::move(*early);
            answered = true;
        }
    }

    if (!answered && m.route && m.route->reads_body && !parser.is_done()) {
        const uint64_t limit = m.route->body_limit;
        if (parser.content_length() && *parser.content_length() > limit) {
            resp = HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
            answered = true;
        } else {
            auto expect = msg.find(http::field::expect);
            if (expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue), tuple_awaitable);
                (void)wn;
                if (wec) co_return false;
            }
            parser.body_limit(limit);
            parser.get().body() = std::move(req.body);  // what the gate put in front
            // Read piece by piece: a body that stalls for the time-out ends
            // the connection, like a stalled header.
            boost::system::error_code bec;
            while (!parser.is_done()) {
                c->timed_out = false;
                arm_deadline(c, deadline, impl->body_stall_timeout);
                auto [pec, pn] = co_await http::async_read_some(sock, buf, parser, tuple_awaitable);
                (void)pn;
                disarm_deadline(c, deadline);
                if (pec) {
                    if (c->timed_out) co_return false;
                    bec = pec;
                    break;
                }
                if (!req.body_watch) continue;
                if (auto stop = req.body_watch(parser.get().body())) {
                    resp = std::move(*stop);
                    answered = true;
                    break;
                }
            }
            if (bec == http::error::body_limit) {
                resp = HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
                answered = true;
            } else if (bec) {
                resp = HttpResponse::text(400, "Failed to buffer the request body: " + bec.message());
                answered = true;
            }
        }
        if (answered) keep_alive = false;  // the rest of the body is unread
    }
    if (!parser.is_done()) keep_alive = false;  // a body nobody reads
    else req.body = std::move(parser.get().body());

    if (!answered) {
        try {
            if (m.route && m.route->watch_client) {
                using namespace asio::experimental::awaitable_operators;
                auto result = co_await (m.route->handler(router.state, req) || watch_client_gone(sock));
                if (result.index() == 1) co_return false;  // the client went away
                resp = std::move(std::get<0>(result));
            } else if (m.route) {
                resp = co_await m.route->handler(router.state, req);
            } else {
                resp = co_await router.fallback(router.state, req);
            }
        } catch (...) {
            co_return false;
        }
    }

    if (!co_await write_response(sock, version, resp, head_only)) co_return false;
    if (resp.status == 101 && resp.upgrade) {
        std::string leftover = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        resp.upgrade(std::move(sock), std::move(leftover));
        co_return false;
    }
    co_return keep_alive;
}

awaitable<void> serve_connection(std::shared_ptr<HttpServer::Impl> impl, std::shared_ptr<ConnCtl> c) {
    try {
        beast::flat_buffer buf;
        asio::steady_timer deadline(c->exec);
        while (co_await serve_one(impl, c, buf, deadline)) {
        }
        disarm_deadline(c, deadline);
        if (c->sock.is_open()) {
            // Send our FIN first and read what the client still sends for a
            // moment, so that closing with unread request bytes (a refused
            // body) does not reset the connection before it reads the reply.
            boost::system::error_code ec;
            c->sock.shutdown(tcp::socket::shutdown_send, ec);
            arm_deadline(c, deadline, kLingerTime);
            std::array<char, 16384> sink;
            for (size_t total = 0; !ec && total < kLingerBytes;) {
                auto [rec, n] = co_await c->sock.async_read_some(asio::buffer(sink), tuple_awaitable);
                ec = rec;
                total += n;
            }
            disarm_deadline(c, deadline);
        }
    } catch (...) {
    }
    if (c->sock.is_open()) close_socket(c->sock);
    impl->connection_ended(c, impl);
}

bool skip_at_once(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

awaitable<void> accept_loop(std::shared_ptr<HttpServer::Impl> impl) {
    asio::any_io_executor base = impl->acceptor.get_executor();
    for (;;) {
        asio::any_io_executor conn_exec = serial_executor(
            impl->conn_execs.empty() ? base
                                     : impl->conn_execs[impl->next_exec++ % impl->conn_execs.size()]);
        auto [ec, sock] = co_await impl->acceptor.async_accept(conn_exec, tuple_awaitable);
        if (impl->is_stopping()) {
            if (!ec) close_socket(sock);
            break;
        }
        if (ec) {
            if (skip_at_once(ec)) continue;
            asio::steady_timer pause(impl->strand, kAcceptRetryPause);
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        boost::system::error_code opt_ec;
        sock.set_option(tcp::no_delay(true), opt_ec);
        auto c = std::make_shared<ConnCtl>(std::move(sock));
        {
            std::lock_guard lk(impl->mu);
            impl->conns.insert(c);
        }
        asio::co_spawn(c->exec, serve_connection(impl, c), asio::detached);
    }
    // Stopped: wait for the connections still being served.
    for (;;) {
        {
            std::lock_guard lk(impl->mu);
            if (impl->conns.empty()) break;
        }
        impl->all_done.expires_at(asio::steady_timer::time_point::max());
        co_await impl->all_done.async_wait(tuple_awaitable);
    }
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::create(tcp::acceptor acceptor, RouterPtr router,
                                               std::chrono::milliseconds header_timeout,
                                               std::chrono::milliseconds body_stall_timeout) {
    return std::shared_ptr<HttpServer>(new HttpServer(std::make_shared<Impl>(
        std::move(acceptor), std::move(router), header_timeout, body_stall_timeout)));
}

void HttpServer::set_connection_executors(std::vector<asio::any_io_executor> execs) {
    impl_->conn_execs = std::move(execs);
}

awaitable<void> HttpServer::run() {
    co_await asio::co_spawn(impl_->strand, accept_loop(impl_), use_awaitable);
}

void HttpServer::stop() {
    std::vector<std::shared_ptr<ConnCtl>> conns;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->stopping) return;
        impl_->stopping = true;
        conns.assign(impl_->conns.begin(), impl_->conns.end());
    }
    auto impl = impl_;
    asio::post(impl->strand, [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        impl->all_done.cancel();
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
