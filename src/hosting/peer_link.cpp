#include "hosting/peer_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "hub/conn_identity.hpp"
#include "hub/connections.hpp"
#include "hub/registry.hpp"
#include "server/read_loop.hpp"
#include "ws/ws_client.hpp"
#include "ws/ws_connection.hpp"
#include "ws/ws_writer.hpp"
#include "core/clock.hpp"
#include "core/text_scan.hpp"

namespace rz {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string peer_target_url(std::string_view url) {
    std::string out(url);
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += "proxy=1";
    return out;
}

std::optional<std::chrono::milliseconds> never_connected_wait(const PeerLinkTimings& t,
                                                              unsigned failures,
                                                              std::chrono::milliseconds elapsed) {
    if (elapsed >= t.give_up_after) return std::nullopt;
    auto wait = t.first_retry;
    for (unsigned i = 1; i < failures && wait < t.longest_retry; ++i) wait *= 2;
    return std::min(wait, t.longest_retry);
}

namespace {

using Strand = asio::strand<asio::any_io_executor>;

/// What stop() reaches: the link's own strand with its timer and the socket
/// of an attempt in progress, and the connection once one is up.
struct LinkControl {
    explicit LinkControl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}

    Strand strand;
    asio::steady_timer timer;   // the reconnect delay (strand only)
    tcp::socket* attempt = nullptr;  // socket being connected (strand only)
    // The time-out of the attempt under way, its number, and whether it ran
    // out (strand only).
    asio::steady_timer deadline{strand};
    uint64_t attempt_number = 0;
    bool attempt_expired = false;
    std::atomic<bool> stopped{false};

    std::mutex mu;  // guards `conn`
    std::shared_ptr<WsConnection> conn;
};

class PeerLinkHandle final : public StopHandle {
public:
    explicit PeerLinkHandle(std::shared_ptr<LinkControl> ctl) : ctl_(std::move(ctl)) {}

    bool controls(const LinkControl* ctl) const { return ctl_.get() == ctl; }

    void stop() override {
        if (ctl_->stopped.exchange(true)) return;
        asio::post(ctl_->strand, [ctl = ctl_] {
            ctl->timer.cancel();
            if (ctl->attempt) {
                boost::system::error_code ec;
                ctl->attempt->close(ec);
            }
        });
        std::shared_ptr<WsConnection> conn;
        {
            std::lock_guard lk(ctl_->mu);
            conn = ctl_->conn;
        }
        // The read loop sees the closed socket and runs the clean-up itself,
        // on its own task, after the caller has let go of the State lock.
        if (conn) {
            asio::post(conn->executor(), [conn] {
                abort_ws_writer(*conn);
                conn->close();
            });
        }
    }

private:
    std::shared_ptr<LinkControl> ctl_;
};


// A link that gives up leaves merge_tasks, so that it holds no place among
// the links and its address may be asked for again.
void forget_link(const LinkControl* ctl, const StatePtr& sp, const std::string& label) {
    std::unique_ptr<StopHandle> own;  // released after the lock
    std::lock_guard lk(sp->mu);
    auto& tasks = sp->st.merge_tasks;
    auto it = tasks.find(label);
    if (it == tasks.end()) return;
    auto* handle = dynamic_cast<PeerLinkHandle*>(it->second.get());
    if (!handle || !handle->controls(ctl)) return;
    own = std::move(it->second);
    tasks.erase(it);
}

// Enters the link in State as a source of its label. Outside the link's
// coroutine, whose locals stay allocated for as long as the link is up.
void join_link(const StatePtr& sp, const ConnIdentity& who, const std::shared_ptr<Outbox>& outbox) {
    Joining j;
    j.identity = who;
    j.outbox = outbox;
    std::lock_guard lk(sp->mu);
    join_connection(sp->st, j);
}

// One connection of the link: joins the hub as the source of `label`,
// reads until the connection ends, leaves. Whatever ends it (the peer, the
// network, stop(), an exception), the connection leaves State the same way
// and the link dials again. Runs on the connection's serial executor.
asio::awaitable<void> run_link_connection(std::shared_ptr<LinkControl> ctl, StatePtr sp,
                                          std::string label, std::shared_ptr<WsConnection> conn) {
    if (ctl->stopped) {
        conn->close();
        co_return;
    }
    std::shared_ptr<Outbox> outbox;
    ConnIdentity who;
    who.conn_id = next_id();
    who.kind = ConnKind::PeerLink;
    who.label = label;
    try {
        outbox = new_outbox();
        asio::co_spawn(conn->executor(), run_ws_writer(conn, outbox), [](std::exception_ptr) {});
        join_link(sp, who, outbox);
        {
            std::lock_guard lk(ctl->mu);
            ctl->conn = conn;
        }
        if (!ctl->stopped) co_await run_read_loop(conn, sp, who, outbox, std::nullopt);
    } catch (...) {
        // Whatever broke the connection, it still leaves State below.
    }
    try {
        {
            std::lock_guard lk(ctl->mu);
            ctl->conn.reset();
        }
        abort_ws_writer(*conn);
        std::lock_guard lk(sp->mu);
        State& st = sp->st;
        auto entry = st.source_registry.find(label);
        if (ctl->stopped && outbox && entry != st.source_registry.end() &&
            entry->second.owner_outbox == outbox) {
            // Removed while this connection was registering: the entry was
            // made again after the removal deleted it, so take it off too.
            remove_source_entry(st, label);
        }
        // Releases the entry it still owns.
        leave_connection(st, who.conn_id);
    } catch (...) {
    }
    conn->close();
}

/// The target URL taken apart for the handshake and the connection.
struct LinkTarget {
    std::string scheme;
    std::string authority;  // the Host header: authority without user information
    std::string host;       // to connect to: IPv6 brackets removed
    std::optional<uint16_t> port;
    std::string path_and_query;
};

// An absolute URI with a non-empty host; nothing when the handshake request
// could not be made from it.
std::optional<LinkTarget> parse_link_target(std::string_view url) {
    for (char ch : url) {
        auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' ||
            ch == '`' || ch == '{' || ch == '|' || ch == '}')
            return std::nullopt;
    }
    size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    LinkTarget t;
    t.scheme = std::string(url.substr(0, sep));
    for (size_t i = 0; i < t.scheme.size(); ++i) {
        char c = t.scheme[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    std::string_view rest = url.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    t.authority = std::string(authority);

    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
            has_port = true;
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        port_text = host.substr(colon + 1);
        host = host.substr(0, colon);
        has_port = true;
    }
    if (host.empty()) return std::nullopt;
    if (has_port && !port_text.empty()) {
        // Digits only here: no sign.
        auto port = port_text.front() == '+' ? std::nullopt : parse_port(port_text);
        if (!port) return std::nullopt;
        t.port = *port;
    }
    t.host = std::string(host);
    t.path_and_query = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
    return t;
}

// Resolves and connects; the socket being connected is reachable by stop().
asio::awaitable<bool> connect_attempt(LinkControl& ctl, tcp::socket& sock, const LinkTarget& t,
                                      uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(t.host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(ctl.strand);
        auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(port),
                                                              asio::as_tuple(asio::use_awaitable));
        if (rec) co_return false;
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    for (const auto& ep : endpoints) {
        if (ctl.stopped || ctl.attempt_expired) co_return false;
        boost::system::error_code ignored;
        sock.close(ignored);
        auto [cec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (!cec) co_return true;
    }
    co_return false;
}

// One attempt on `sock`: connect, then the handshake, within `timeout` in
// all: a peer that takes the connection and says nothing fails like one
// that refuses it. The bytes read past the response, or nothing.
asio::awaitable<std::optional<std::string>> dial_once(std::shared_ptr<LinkControl> ctl,
                                                      tcp::socket& sock, const LinkTarget& t,
                                                      uint16_t port,
                                                      const std::optional<std::string>& token,
                                                      std::chrono::milliseconds timeout) {
    const uint64_t number = ++ctl->attempt_number;
    ctl->attempt = &sock;
    ctl->attempt_expired = false;
    ctl->deadline.expires_after(timeout);
    ctl->deadline.async_wait([ctl, number](const boost::system::error_code& ec) {
        // A wait that had already fired when the attempt ended finds a newer
        // number, or none in progress, and leaves it alone.
        if (ec || ctl->attempt_number != number || !ctl->attempt) return;
        ctl->attempt_expired = true;
        boost::system::error_code ignored;
        ctl->attempt->close(ignored);
    });
    std::optional<std::string> leftover;
    bool connected = co_await connect_attempt(*ctl, sock, t, port);
    // Plain TCP only: a "wss" link fails once connected.
    if (connected && t.scheme == "ws" && !ctl->stopped && !ctl->attempt_expired) {
        leftover = co_await ws_client_handshake(sock, t.authority, t.path_and_query, token);
    }
    ctl->attempt = nullptr;
    ctl->deadline.cancel();
    if (ctl->attempt_expired) leftover.reset();
    co_return leftover;
}

asio::awaitable<void> run_dialin(std::shared_ptr<LinkControl> ctl, StatePtr sp, std::string url,
                                 std::string label, std::optional<std::string> token,
                                 PeerLinkTimings timings) {
    // Off the caller's stack first: the spawn may run the coroutine inline,
    // and its caller holds the State lock, which giving up takes.
    co_await asio::post(ctl->strand, asio::use_awaitable);
    const std::string target_url = peer_target_url(url);
    const auto started = std::chrono::steady_clock::now();
    bool ever_connected = false;
    unsigned failures = 0;
    for (;;) {
        if (ctl->stopped) co_return;
        auto target = parse_link_target(target_url);
        if (!target) {
            // No request can be made from it: give up for good.
            forget_link(ctl.get(), sp, label);
            co_return;
        }

        std::optional<uint16_t> port = target->port;
        if (!port && target->scheme == "ws") port = 80;
        if (!port && target->scheme == "wss") port = 443;
        bool known_scheme = target->scheme == "ws" || target->scheme == "wss";

        if (known_scheme && port) {
            tcp::socket sock(ctl->strand);
            std::shared_ptr<WsConnection> conn;
            try {
                auto leftover = co_await dial_once(ctl, sock, *target, *port, token,
                                                   timings.handshake_timeout);
                if (leftover && !ctl->stopped) {
                    conn = make_ws_connection(std::move(sock), WsRole::Client, kClientWsLimits, *leftover);
                }
            } catch (...) {
                // Counts as a failed attempt.
                ctl->attempt = nullptr;
            }
            if (conn) {
                ever_connected = true;
                co_await asio::co_spawn(conn->executor(), run_link_connection(ctl, sp, label, conn),
                                        asio::use_awaitable);
            } else {
                boost::system::error_code ignored;
                sock.close(ignored);
            }
        }
        if (ctl->stopped) co_return;
        auto wait = timings.reconnect;
        if (!ever_connected) {
            // An address where no canvas ever answered is not dialled forever.
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            auto next = never_connected_wait(timings, ++failures, elapsed);
            if (!next) {
                forget_link(ctl.get(), sp, label);
                co_return;
            }
            wait = *next;
        }
        ctl->timer.expires_after(wait);
        co_await ctl->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

std::unique_ptr<StopHandle> start_peer_link(const asio::any_io_executor& exec,
                                            const StatePtr& sp, std::string url, std::string label,
                                            std::optional<std::string> token,
                                            PeerLinkTimings timings) {
    auto ctl = std::make_shared<LinkControl>(exec);
    asio::co_spawn(ctl->strand,
                   run_dialin(ctl, sp, std::move(url), std::move(label), std::move(token), timings),
                   [](std::exception_ptr) {});
    return std::make_unique<PeerLinkHandle>(std::move(ctl));
}

}  // namespace rz
