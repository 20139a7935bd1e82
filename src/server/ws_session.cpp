#include "server/ws_session.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "hub/connections.hpp"
#include "hub/initial_sync.hpp"
#include "hub/presence.hpp"
#include "hub/conn_identity.hpp"
#include "server/read_loop.hpp"
#include "ws/ws_connection.hpp"
#include "ws/ws_writer.hpp"
#include "core/clock.hpp"

namespace rz {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kWriterGrace = 3s;

constexpr const char* kPalette[6] = {"#ef4444", "#f59e0b", "#10b981",
                                     "#3b82f6", "#8b5cf6", "#ec4899"};

const std::string* query_value(const std::map<std::string, std::string>& q, const char* key) {
    auto it = q.find(key);
    if (it == q.end() || it->second.empty()) return nullptr;
    return &it->second;
}

// Outside the session's coroutine, whose locals stay allocated for as long
// as the connection lives. Returns the idle limit of the session. A login
// session that ended meanwhile has the connection closed at once.
std::chrono::nanoseconds join(const StatePtr& sp, const ConnIdentity& s, bool relay,
                              std::string login_token, const std::shared_ptr<Outbox>& outbox) {
    Joining j;
    j.identity = s;
    j.relay = relay;
    j.login_token = std::move(login_token);
    j.outbox = outbox;
    prepare_initial_sync(sp, s);
    std::lock_guard lk(sp->mu);
    join_connection(sp->st, j);
    return sp->st.heartbeat_timeout;
}

// Who the connection is, from its query. Done before the session starts:
// the session's coroutine keeps its arguments for as long as it lives.
ConnIdentity session_from_query(const std::map<std::string, std::string>& query,
                                std::optional<std::string> role) {
    ConnIdentity s;
    s.conn_id = next_id();
    const uint64_t id = s.conn_id;
    const std::string* source = query_value(query, "source");
    const std::string* label = query_value(query, "label");
    const std::string* vname = query_value(query, "vname");
    s.kind = source != nullptr ? ConnKind::Source : ConnKind::Viewer;
    s.label = label ? *label : "source" + std::to_string(id);
    s.name = display_name(vname ? *vname : (s.is_source() ? s.label : "viewer" + std::to_string(id)));
    s.color = kPalette[id % 6];
    s.role = std::move(role);
    return s;
}

// What follows the session's read loop: it leaves State, its writer sends
// what is queued and a close, and the socket closes. A coroutine of its own
// rather than the tail of one around the read loop: the read loop is then
// the only frame an open session keeps, and a crowd keeps one per viewer.
asio::awaitable<void> end_ws_session(std::shared_ptr<WsConnection> c, StatePtr sp, uint64_t id,
                                     std::shared_ptr<Outbox> outbox,
                                     [[maybe_unused]] std::shared_ptr<void> slot) {
    // `slot`, kept in this frame until the socket is closed, is the
    // session's place among those open.
    try {
        std::lock_guard lk(sp->mu);
        leave_connection(sp->st, id);
    } catch (...) {
    }
    push_outbox(outbox, OutMsg::close());
    bool ended = co_await wait_ws_writer(*c, kWriterGrace);
    if (!ended) abort_ws_writer(*c);
    co_await close_ws_connection(*c);
}

}  // namespace

void spawn_ws_session(asio::ip::tcp::socket socket, std::string leftover, StatePtr sp,
                      std::map<std::string, std::string> query, std::optional<std::string> role,
                      std::string login_token, std::shared_ptr<void> slot) {
    try {
        boost::system::error_code ec;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        auto c = make_ws_connection(std::move(socket), WsRole::Server, kServerWsLimits, leftover);
        const bool relay = query_value(query, "proxy") != nullptr;
        ConnIdentity s = session_from_query(query, std::move(role));
        const uint64_t id = s.conn_id;
        auto outbox = new_outbox();
        start_ws_writer(c, outbox);
        // Whatever ends the read loop (or a join that failed), the session
        // leaves State and closes the same way.
        auto end = [c, sp, id, outbox, slot = std::move(slot)](std::exception_ptr) mutable {
            asio::co_spawn(c->executor(), end_ws_session(c, std::move(sp), id, std::move(outbox), std::move(slot)),
                           asio::detached);
        };
        std::optional<std::chrono::nanoseconds> idle;
        try {
            idle = join(sp, s, relay, std::move(login_token), outbox);
        } catch (...) {
            end(nullptr);
            return;
        }
        asio::co_spawn(c->executor(), run_read_loop(c, sp, std::move(s), outbox, idle), std::move(end));
    } catch (...) {
        // Out of memory before the session exists: the connection just closes.
    }
}

}  // namespace rz
