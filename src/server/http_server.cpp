#include "server/http_server.hpp"

#include "core/input_pace.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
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

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>

#include "server/auth.hpp"
#include "server/http_listener.hpp"
#include "server/growing_string_body.hpp"
#include "server/request_guard.hpp"
#include "server/session_check.hpp"

namespace rz {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr auto kLingerTime = 1s;
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
// Reads of a body (and of the linger) take up to this much at a time.
constexpr size_t kReadChunk = 64 * 1024;

// What the kernel holds unsent of a response, at most: a client that reads
// slowly or not at all is not given a send buffer of megabytes (a loopback
// socket's grows to about 4 MiB). Enough to keep a fast client busy.
constexpr int kUnsentBound = 128 * 1024;

const auto tuple_awaitable = asio::as_tuple(use_awaitable);

using Clock = std::chrono::steady_clock;

// Bounds the unsent bytes the kernel takes for the socket; 0: the system's
// default (no bound).
void set_unsent_bound(tcp::socket& sock, int bytes) {
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// Cancels the connection's reads (or writes) once `after` has passed, unless the
// deadline is moved again (or cancelled) first.
void arm_deadline(const std::shared_ptr<HttpConn>& c, asio::steady_timer& deadline,
                  Clock::time_point at) {
    uint64_t gen = ++c->deadline_gen;
    deadline.expires_at(at);
    deadline.async_wait([c, gen](boost::system::error_code ec) {
        if (!ec && c->deadline_gen == gen) {
            c->timed_out = true;
            boost::system::error_code ignored;
            c->sock.cancel(ignored);
        }
    });
}

void arm_deadline(const std::shared_ptr<HttpConn>& c, asio::steady_timer& deadline,
                  std::chrono::milliseconds after) {
    arm_deadline(c, deadline, Clock::now() + after);
}

void disarm_deadline(const std::shared_ptr<HttpConn>& c, asio::steady_timer& deadline) {
    ++c->deadline_gen;
    deadline.cancel();
}

// A protected canvas and no valid session on the request.
bool before_login(const StatePtr& sp, const HttpRequest& req) {
    if (!sp) return false;
    std::lock_guard lk(sp->mu);
    return !session_role(req.headers, sp->st);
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

// Writes a response. False when the connection must end: the write failed,
// or the client took none of it for `stall` (c->write_stalled then says so).
// A response that does not fit in the socket at once is known to `listener`
// until it is written, as one the kernel holds for a client.
awaitable<bool> write_response(HttpListener& listener, const std::shared_ptr<HttpConn>& c,
                               asio::steady_timer& deadline, std::chrono::milliseconds stall,
                               unsigned version, const HttpResponse& r, bool head_only) {
    bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
    std::string head = head_text(version, r, !no_body);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::const_buffer()};
    if (!head_only && !no_body) bufs[1] = asio::buffer(r.body_view().data(), r.body_view().size());
    c->timed_out = false;
    struct Blocked {
        HttpListener& listener;
        const std::shared_ptr<HttpConn>& c;
        bool told = false;
        ~Blocked() {
            if (told) listener.write_done(c);
        }
    } blocked{listener, c};
    for (bool first = true; bufs[0].size() + bufs[1].size() > 0; first = false) {
        if (!first && !blocked.told) {
            listener.write_blocked(c);
            blocked.told = true;
        }
        arm_deadline(c, deadline, stall);
        auto [ec, n] = co_await c->sock.async_write_some(bufs, tuple_awaitable);
        disarm_deadline(c, deadline);
        if (ec) {
            c->write_stalled = c->timed_out;
            co_return false;
        }
        for (auto& b : bufs) {
            size_t k = std::min(n, b.size());
            b += k;
            n -= k;
        }
    }
    co_return true;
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

}  // namespace

Clock::time_point body_deadline(const HttpLimits& limits, std::optional<Clock::time_point> first_byte,
                                Clock::time_point last_byte, uint64_t bytes) {
    Clock::time_point at = last_byte + limits.body_stall_timeout;
    if (first_byte && limits.body_min_rate > 0) {
        at = std::min(at, input_pace_deadline(*first_byte, bytes, limits.body_rate_grace,
                                              limits.body_min_rate));
    }
    return at;
}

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
    Impl(tcp::acceptor a, RouterPtr r, HttpLimits l)
        : listener(std::make_shared<HttpListener>(std::move(a), l.max_unfinished)),
          router(std::move(r)),
          limits(l) {}

    std::shared_ptr<HttpListener> listener;
    RouterPtr router;
    HttpLimits limits;
};

namespace {

using RequestParser = http::request_parser<GrowingStringBody>;

HttpResponse body_too_large() {
    return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
}

// Reads a request's line and header block. They must arrive within the
// header time-out, counted from the previous response (or the connection's
// start). A request line or header the parser refuses gets its 400 (431:
// too large) here. False when the connection must end.
awaitable<bool> read_header(const std::shared_ptr<HttpServer::Impl>& impl,
                            const std::shared_ptr<HttpConn>& c, beast::flat_buffer& buf,
                            asio::steady_timer& deadline, RequestParser& parser) {
    tcp::socket& sock = c->sock;
    arm_deadline(c, deadline, impl->limits.header_timeout);
    if (impl->listener->stopping()) co_return false;
    c->idle = true;
    // The request line first, to catch one the parser would wait on.
    RequestLine line = RequestLine::Incomplete;
    for (;;) {
        line = check_request_line(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
        if (line != RequestLine::Incomplete || buf.size() >= kHeaderLimit) break;
        auto [lec, ln] = co_await sock.async_read_some(buf.prepare(4096), tuple_awaitable);
        if (lec) co_return false;  // gone, timed out, shed or stopped before a request
        buf.commit(ln);
    }
    if (line == RequestLine::LacksVersion || line == RequestLine::BareLineFeed) {
        disarm_deadline(c, deadline);
        c->idle = false;
        auto error = line == RequestLine::LacksVersion ? http::error::bad_version : http::error::bad_line_ending;
        auto bad = HttpResponse::text(400, http::make_error_code(error).message());
        co_await write_response(*impl->listener, c, deadline, impl->limits.write_stall_timeout, 11, bad, false);
        co_return false;
    }
    auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, tuple_awaitable);
    (void)rn;
    disarm_deadline(c, deadline);
    c->idle = false;
    if (!rec) co_return true;
    // A malformed header is answered; a connection that ended is not.
    if (rec.category() == http::make_error_code(http::error::bad_target).category() &&
        rec != http::error::end_of_stream && rec != http::error::partial_message) {
        auto bad = HttpResponse::text(rec == http::error::header_limit ? 431 : 400, rec.message());
        co_await write_response(*impl->listener, c, deadline, impl->limits.write_stall_timeout, 11, bad, false);
    }
    co_return false;
}

// The answer a request gets on its header alone: a Host this listener does
// not serve, a method its path does not take, a path parameter that is not
// UTF-8 once decoded, or the route's gate. Nothing when it goes on.
std::optional<HttpResponse> answer_on_header(const HttpServer::Impl& impl,
                                             const http::request_header<>& msg,
                                             const RouteMatch& m, HttpRequest& req) {
    const Router& router = *impl.router;
    auto hosts = host_values(msg);
    HostVerdict host_verdict = check_host(hosts, msg.version(), impl.listener->loopback(), {});
    if (host_verdict == HostVerdict::Refused)
        host_verdict = check_host(hosts, msg.version(), true, configured_host_names(router.state));
    if (host_verdict == HostVerdict::Malformed) return HttpResponse::text(400, "missing or repeated Host header");
    if (host_verdict == HostVerdict::Refused) return HttpResponse::text(403, "host not allowed");

    if (!m.route) {
        if (m.allow.empty()) return std::nullopt;  // the fallback's
        HttpResponse resp;
        resp.status = 405;
        resp.headers.set(http::field::allow, m.allow);
        return resp;
    }
    if (!m.param.empty()) {
        req.path_param = percent_decode(m.param);
        if (auto err = utf8_error(req.path_param)) return HttpResponse::text(400, "Invalid URL: " + *err);
    }
    // The gate decides on the header alone, whether or not a body follows.
    if (m.route->before_body) return m.route->before_body(router.state, req);
    return std::nullopt;
}

// How reading a request's body ended: read whole (neither field set),
// refused with an answer (the rest of the body stays unread), or with the
// connection lost (timed out, shed, closed), to end without an answer.
struct BodyOutcome {
    std::optional<HttpResponse> answer = std::nullopt;
    bool connection_lost = false;
};

// Reads the body of a route that takes one, piece by piece: a body that
// stalls, or comes too slowly, ends the connection, like a stalled header.
// Before login the header's time-out covers the body too.
awaitable<BodyOutcome> read_body(const std::shared_ptr<HttpServer::Impl>& impl,
                                 const std::shared_ptr<HttpConn>& c, beast::flat_buffer& buf,
                                 asio::steady_timer& deadline, RequestParser& parser,
                                 HttpRequest& req, const Route& route,
                                 Clock::time_point request_start) {
    tcp::socket& sock = c->sock;
    const uint64_t limit = route.body_limit;
    if (parser.content_length() && *parser.content_length() > limit) co_return BodyOutcome{.answer = body_too_large()};
    auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue), tuple_awaitable);
        (void)wn;
        if (wec) co_return BodyOutcome{.connection_lost = true};
    }
    // The parser reads as much as the buffer has room for; a body read in
    // small pieces is slow (see the linger in serve_connection).
    buf.reserve(kReadChunk);
    parser.body_limit(limit);
    parser.get().body() = std::move(req.body);  // what the gate put in front
    std::optional<Clock::time_point> total_until;
    if (before_login(impl->router->state, req)) total_until = request_start + impl->limits.header_timeout;
    Clock::time_point last_byte = Clock::now();
    std::optional<Clock::time_point> first_byte;
    if (buf.size() > 0) first_byte = last_byte;  // it came with the header
    uint64_t body_bytes = 0;
    while (!parser.is_done()) {
        c->timed_out = false;
        Clock::time_point until = body_deadline(impl->limits, first_byte, last_byte, body_bytes);
        if (total_until) until = std::min(until, *total_until);
        arm_deadline(c, deadline, until);
        auto [pec, pn] = co_await http::async_read_some(sock, buf, parser, tuple_awaitable);
        disarm_deadline(c, deadline);
        if (pec && (c->timed_out || !sock.is_open())) co_return BodyOutcome{.connection_lost = true};
        if (pec == http::error::body_limit) co_return BodyOutcome{.answer = body_too_large()};
        if (pec) {
            co_return BodyOutcome{
                .answer = HttpResponse::text(400, "Failed to buffer the request body: " + pec.message())};
        }
        if (pn > 0) {
            last_byte = Clock::now();
            if (!first_byte) first_byte = last_byte;
            body_bytes += pn;
        }
        if (!req.body_watch) continue;
        if (auto stop = req.body_watch(parser.get().body())) co_return BodyOutcome{.answer = std::move(stop)};
    }
    co_return BodyOutcome{};
}

// One request/response exchange. Returns false when the connection must end.
awaitable<bool> serve_one(const std::shared_ptr<HttpServer::Impl>& impl,
                          const std::shared_ptr<HttpConn>& c, beast::flat_buffer& buf,
                          asio::steady_timer& deadline) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // checked per route in read_body

    const Clock::time_point request_start = Clock::now();
    impl->listener->request_started(c);
    if (!co_await read_header(impl, c, buf, deadline, parser)) co_return false;

    const auto& msg = parser.get();
    const unsigned version = msg.version();
    HttpRequest req = request_from_header(msg, parser.upgrade());
    const bool head_only = req.method == http::verb::head;
    bool keep_alive = version >= 11 && msg.keep_alive();
    const RouteMatch m = impl->router->match(req.method, req.path);

    std::optional<HttpResponse> answer = answer_on_header(*impl, msg, m, req);
    if (!answer && m.route && m.route->reads_body && !parser.is_done()) {
        BodyOutcome body = co_await read_body(impl, c, buf, deadline, parser, req, *m.route, request_start);
        if (body.connection_lost) co_return false;
        answer = std::move(body.answer);
        if (answer) keep_alive = false;  // the rest of the body is unread
    }
    if (!parser.is_done()) keep_alive = false;  // a body nobody reads
    else req.body = std::move(parser.get().body());
    // The route's handler, or the fallback for a path no route takes. It
    // runs in this frame, not in a coroutine of its own: see the upgrade.
    // While it runs, the connection is not exposed: it is not shed.
    if (!answer) {
        const Router& router = *impl->router;
        impl->listener->handler_started(c);
        struct HandlerDone {
            HttpListener& listener;
            const std::shared_ptr<HttpConn>& c;
            ~HandlerDone() { listener.handler_ended(c); }
        } handler_done{*impl->listener, c};
        try {
            if (!m.route) {
                answer = co_await router.fallback(router.state, req);
            } else if (!m.route->watch_client) {
                answer = co_await m.route->handler(router.state, req);
            } else {
                using namespace asio::experimental::awaitable_operators;
                auto result = co_await (m.route->handler(router.state, req) || watch_client_gone(c->sock));
                if (result.index() == 1) co_return false;  // the client went away
                answer = std::move(std::get<0>(result));
            }
        } catch (...) {
            co_return false;
        }
    }
    if (!co_await write_response(*impl->listener, c, deadline, impl->limits.write_stall_timeout, version, *answer, head_only))
        co_return false;
    // A 101 hands the socket, with what was read past the request, to the
    // upgrade, which starts the WebSocket session. Asio gives the session's
    // long-lived coroutine frames the blocks that this thread's finished
    // frames left behind; a larger frame ended just before (a coroutine
    // around the handler) cost every idle connection about half a kilobyte.
    if (answer->status == 101 && answer->upgrade) {
        std::string leftover = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        set_unsent_bound(c->sock, 0);  // a session's writer keeps its own queue
        answer->upgrade(std::move(c->sock), std::move(leftover));
        co_return false;
    }
    co_return keep_alive;
}

// Serves one connection's requests in turn until it closes, is handed to
// an upgrade, or runs out of one of its times.
awaitable<void> exchange_until_closed(std::shared_ptr<HttpServer::Impl> impl, std::shared_ptr<HttpConn> c) {
    try {
        boost::system::error_code opt_ec;
        c->sock.set_option(tcp::no_delay(true), opt_ec);
        set_unsent_bound(c->sock, kUnsentBound);
        beast::flat_buffer buf;
        asio::steady_timer deadline(c->exec);
        while (co_await serve_one(impl, c, buf, deadline)) {
            // A kept-alive connection waits without a body's large buffer.
            if (buf.capacity() > kReadChunk / 2) buf.shrink_to_fit();
        }
        disarm_deadline(c, deadline);
        // A response the client stopped taking is dropped with the connection.
        if (c->write_stalled && c->sock.is_open()) abort_connection(c->sock);
        if (c->sock.is_open()) {
            // Send our FIN first and read what the client still sends for a
            // moment, so that closing with unread request bytes (a refused
            // body) does not reset the connection before it reads the reply.
            boost::system::error_code ec;
            c->sock.shutdown(tcp::socket::shutdown_send, ec);
            arm_deadline(c, deadline, kLingerTime);
            // Held only while lingering, and large: reads below the segment
            // size of a loopback (64 KiB) can hold the sender to one window
            // update per delayed acknowledgement.
            auto sink = std::make_unique_for_overwrite<char[]>(kReadChunk);
            for (size_t total = 0; !ec && total < kLingerBytes;) {
                auto [rec, n] = co_await c->sock.async_read_some(asio::buffer(sink.get(), kReadChunk),
                                                                 tuple_awaitable);
                ec = rec;
                total += n;
            }
            disarm_deadline(c, deadline);
        }
    } catch (...) {
    }
    if (c->sock.is_open()) {
        boost::system::error_code ec;
        c->sock.shutdown(tcp::socket::shutdown_both, ec);
        c->sock.close(ec);
    }
    impl->listener->connection_ended(c);
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::create(tcp::acceptor acceptor, RouterPtr router,
                                               HttpLimits limits) {
    return std::shared_ptr<HttpServer>(
        new HttpServer(std::make_shared<Impl>(std::move(acceptor), std::move(router), limits)));
}

void HttpServer::set_connection_executors(std::vector<asio::any_io_executor> execs) {
    impl_->listener->set_connection_executors(std::move(execs));
}

awaitable<void> HttpServer::run() {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy
    // such a temporary twice, and its copy of `impl` with it.
    std::function<void(std::shared_ptr<HttpConn>)> serve = [impl = impl_](std::shared_ptr<HttpConn> c) {
        auto exec = c->exec;
        asio::co_spawn(exec, exchange_until_closed(impl, std::move(c)), asio::detached);
    };
    auto listener = impl_->listener;
    co_await listener->run(std::move(serve));
}

void HttpServer::stop() { impl_->listener->stop(); }

}  // namespace rz
