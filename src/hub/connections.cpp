/*
 * Keeps State's connection table and the panel-subscription index in step as connections join,
 * leave, log out and follow panels. join_connection fills a ConnectionRecord and queues the
 * newcomer's opening frames in a fixed order. leave_connection undoes each piece: subscriptions,
 * unanswered requests, presence, the owned source entry and the login attachment. Subscriptions
 * are recorded twice, in the record's own set and in st.subscribers keyed by panel, and both are
 * updated together here. Every function assumes the caller holds the State lock.
 */
#include "hub/connections.hpp"

#include <utility>

#include "hub/initial_sync.hpp"
#include "hub/pending_requests.hpp"
#include "hub/presence.hpp"
#include "hub/registry.hpp"

namespace rz {

ConnectionRecord* find_connection(State& st, uint64_t conn_id) {
    auto it = st.connections.find(conn_id);
    return it == st.connections.end() ? nullptr : &it->second;
}

const ConnectionRecord* find_connection(const State& st, uint64_t conn_id) {
    auto it = st.connections.find(conn_id);
    return it == st.connections.end() ? nullptr : &it->second;
}

bool join_connection(State& st, const Joining& j) {
    const ConnIdentity& s = j.identity;
    // Attaching comes before anything is queued or recorded, so a connection whose login session
    // has ended gets only its close and leaves nothing in State.
    if (!j.login_token.empty() && !st.login_sessions.attach(j.login_token, s.conn_id)) {
        push_outbox(j.outbox, OutMsg::close(kLoggedOutCode, kLoggedOutReason));
        return false;
    }
    // A peer link gets no welcome, presence entry, chat history or initial sync; it only takes
    // over its source entry.
    const bool session = s.kind != ConnKind::PeerLink;
    if (session) push_outbox(j.outbox, OutMsg::text(to_text(welcome_message(st, s))));

    ConnectionRecord& c = st.connections[s.conn_id];
    c.outbox = j.outbox;
    c.kind = s.kind;
    // A peer link counts as a relay even when j.relay is false, so a fan-out built with
    // without_relays() always leaves it out.
    c.relay = j.relay || s.kind == ConnKind::PeerLink;
    c.role = s.role;
    c.login_token = j.login_token;
    if (s.is_source()) c.label = s.label;

    if (session) {
        join_presence(st, s, j.outbox);
        for (const Json& m : st.chat_history) push_outbox(j.outbox, OutMsg::text(to_text(m)));
    }
    // Registering before the initial sync is built means the sync already reflects this label's
    // takeover.
    if (s.is_source()) register_source(st, s.label, j.outbox);
    if (session) {
        for (auto& frame : initial_sync_frames(st, s)) push_outbox(j.outbox, OutMsg::shared(std::move(frame)));
    }
    return true;
}

void leave_connection(State& st, uint64_t conn_id) {
    auto it = st.connections.find(conn_id);
    if (it == st.connections.end()) return;
    // The record is moved out and erased first, so the fan-outs that presence_changed or
    // release_source_owner may send below never reach this connection.
    ConnectionRecord c = std::move(it->second);
    st.connections.erase(it);
    for (const std::string& panel : c.subscriptions) {
        auto subs = st.subscribers.find(panel);
        // erase returns how many ids it removed; the panel's entry is dropped only when this id
        // was in it and the set is now empty, so no empty set stays behind.
        if (subs != st.subscribers.end() && subs->second.erase(conn_id) && subs->second.empty()) {
            st.subscribers.erase(subs);
        }
    }
    forget_requests(st, c);
    if (c.presence) presence_changed(st);
    // Sources and peer links both own a source entry, so both release it here.
    if (c.kind != ConnKind::Viewer) release_source_owner(st, c.label, c.outbox);
    if (!c.login_token.empty()) st.login_sessions.detach(c.login_token, conn_id);
}

bool log_out(State& st, const std::string& token) {
    // Yields the ids of the connections attached to the token, or nothing when no such session
    // exists.
    auto conns = st.login_sessions.end(token);
    if (!conns) return false;
    // Each leaves State through its own session once its writer has sent
    // the close; until then its queue takes nothing more.
    for (uint64_t id : *conns)
        if (const ConnectionRecord* c = find_connection(st, id))
            push_outbox(c->outbox, OutMsg::close(kLoggedOutCode, kLoggedOutReason));
    return true;
}

void subscribe(State& st, uint64_t conn_id, const std::string& panel) {
    ConnectionRecord* c = find_connection(st, conn_id);
    // At the limit any further panel is ignored silently, even one already followed, which would
    // change nothing anyway.
    if (c == nullptr || c->subscriptions.size() >= kMaxSubscriptions) return;
    if (panel.size() > kMaxSubscriptionIdBytes) return;
    // The index gains the id only when the record's set did, so subscribing twice to one panel
    // changes nothing.
    if (c->subscriptions.insert(panel).second) st.subscribers[panel].insert(conn_id);
}

void unsubscribe(State& st, uint64_t conn_id, const std::string& panel) {
    ConnectionRecord* c = find_connection(st, conn_id);
    // The index is cleaned even when the connection has already gone.
    if (c != nullptr) c->subscriptions.erase(panel);
    auto subs = st.subscribers.find(panel);
    if (subs == st.subscribers.end()) return;
    subs->second.erase(conn_id);
    if (subs->second.empty()) st.subscribers.erase(subs);
}

}  // namespace rz
