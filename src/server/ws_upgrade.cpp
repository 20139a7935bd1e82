/*
 * Decides GET /ws requests by checking the handshake headers in a fixed order, each failure with
 * its own status and text, then the Origin, then the login session read under the State lock, and
 * last a place among the open sessions from a lock-free counter. Only a request that passes every
 * check gets a 101. Its upgrade callback carries the query, role, token and slot into
 * spawn_ws_session, so the place stays taken for as long as that callback or the session holds it.
 */
#include "server/ws_upgrade.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/text_scan.hpp"
#include "core/ws_codec.hpp"
#include "queue/outbox.hpp"
#include "server/request_guard.hpp"
#include "server/ws_session.hpp"
#include "server/session_check.hpp"

namespace rz {

namespace {

// The first header of that name in arrival order.
std::optional<std::string_view> first_value(const http::fields& h, http::field f) {
    // Scans in arrival order, so later copies of a repeated header are ignored.
    for (const auto& field : h)
        if (field.name() == f) return std::string_view(field.value().data(), field.value().size());
    return std::nullopt;
}

// 0 means no bound; sessions_open counts the slots held now.
std::atomic<size_t> session_limit{0};
std::atomic<size_t> sessions_open{0};

// A session's place among those open, given back when the last holder of
// the token lets it go.
std::shared_ptr<void> take_session_slot() {
    const size_t max = session_limit.load(std::memory_order_relaxed);
    size_t n = sessions_open.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads n on failure, so the bound is checked again against the fresh
    // count; with max 3 and n 3, no slot is given.
    do {
        if (max != 0 && n >= max) return nullptr;
    } while (!sessions_open.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    // The pointer only marks the counter. The deleter gives the place back when the last copy
    // goes, including when a 101 response is dropped unused.
    return std::shared_ptr<void>(static_cast<void*>(&sessions_open),
                                 [](void*) { sessions_open.fetch_sub(1, std::memory_order_relaxed); });
}

}  // namespace

void set_ws_session_limit(size_t max) { session_limit.store(max, std::memory_order_relaxed); }

size_t ws_session_limit_for(size_t limit, size_t in_use) {
    const size_t keep = in_use + kFrontDoorDescriptors;
    // With limit 1024 and 40 in use, 72 are kept and 952 sessions are allowed. A limit at or below
    // the reserve still allows 1.
    return limit > keep ? limit - keep : 1;
}

HttpResponse ws_handler(StatePtr sp, HttpRequest& req) {
    const auto& h = req.headers;
    if (req.method != http::verb::get) return HttpResponse::text(405, "Request method must be `GET`");
    auto conn = first_value(h, http::field::connection);
    // The Connection value may be a list such as "keep-alive, Upgrade", so it is lowercased and
    // searched for the substring.
    if (!conn || !is_valid_utf8(*conn) ||
        ascii_lower(*conn).find("upgrade") == std::string::npos)
        return HttpResponse::text(400, "Connection header did not include 'upgrade'");
    auto upgrade = first_value(h, http::field::upgrade);
    if (!upgrade || ascii_lower(*upgrade) != "websocket")
        return HttpResponse::text(400, "`Upgrade` header did not include 'websocket'");
    auto version = first_value(h, http::field::sec_websocket_version);
    if (!version || *version != "13")
        return HttpResponse::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    auto key = first_value(h, http::field::sec_websocket_key);
    if (!key) return HttpResponse::text(400, "`Sec-WebSocket-Key` header missing");
    if (!req.upgradable)
        return HttpResponse::text(
            426, "WebSocket request couldn't be upgraded since no upgrade state was present");

    // A page of another site (or a sandboxed frame, whose origin is "null")
    // must not open a session with the cookie of this one. Programs and peer
    // links send no Origin.
    if (!origin_allowed(h)) return HttpResponse::text(403, std::string(kOriginRefused));

    auto query = parse_query(req.query);
    std::optional<Access> access;
    {
        std::lock_guard lk(sp->mu);
        access = session_role(h, sp->st);
    }
    if (!access) return HttpResponse::text(401, "login required");
    // Taken after every other check, so a rejected request never holds a place.
    auto slot = take_session_slot();
    if (!slot) return HttpResponse::text(503, "too many connections");

    HttpResponse r;
    r.status = 101;
    r.headers.set(http::field::connection, "upgrade");
    r.headers.set(http::field::upgrade, "websocket");
    r.headers.set(http::field::sec_websocket_accept, ws_accept_key(*key));
    r.upgrade = [sp, query = std::move(query), role = std::move(access->role),
                 token = std::move(access->token),
                 slot = std::move(slot)](tcp::socket socket, std::string leftover) mutable {
        spawn_ws_session(std::move(socket), std::move(leftover), std::move(sp), std::move(query),
                         std::move(role), std::move(token), std::move(slot));
    };
    return r;
}

}  // namespace rz
