/*
 * Handles the four merge commands: merge_add and merge_auth start a join with another hub,
 * merge_remove drops a merged source, and merge_offset moves one. A join request is normalised to
 * a WebSocket address and a peer key, recorded in merge_joins under the State lock, then handed to
 * the merge_join hook outside that lock; end_merge_join clears the record. Removal and offset find
 * the source through source_labels by the message's sid, then change source_registry, merge_tasks
 * and what viewers are sent, all under the State lock.
 */
#include "hub/merge_commands.hpp"

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hub/connections.hpp"
#include "hub/fanout.hpp"
#include "hub/record_update.hpp"
#include "hub/registry.hpp"
#include "queue/coalesce_keys.hpp"

namespace rz {

namespace {

constexpr uint16_t kCloseNormal = 1000;
constexpr std::string_view kRemovedReason = "removed from the canvas";

// http and https map onto ws and wss, so a page address can be given; any other scheme rejects the
// address.
std::optional<std::string> mapped_scheme(std::string_view scheme) {
    if (scheme == "ws" || scheme == "http") return std::string("ws");
    if (scheme == "wss" || scheme == "https") return std::string("wss");
    return std::nullopt;
}

std::string sid_of(const Json& msg) {
    const std::string* sid = get_string(msg, "sid");
    return sid ? *sid : std::string();
}

// An absent or non-numeric coordinate counts as 0: {"x":5} places the source at (5, 0).
double number_or_zero(const Json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

void handle_join_request(const StatePtr& sp, uint64_t sender, const Json& msg, bool with_password) {
    const std::string* uri = get_string(msg, "uri");
    if (uri == nullptr) return;
    std::string_view trimmed = trim_unicode(*uri);
    if (trimmed.empty()) return;
    auto target = normalize_merge_address(trimmed);
    if (!target) return;

    std::optional<std::string> password;
    if (with_password) {
        if (const std::string* pw = get_string(msg, "password")) password = *pw;
    }

    // Without a hook nothing is recorded, so no join is left pending.
    if (!sp->hooks.merge_join) return;
    std::shared_ptr<Outbox> requester;
    {
        std::lock_guard lk(sp->mu);
        State& st = sp->st;
        // Already merged, reconnecting, as many links as allowed, or a join
        // for that peer (or as many as allowed) under way: nothing to start.
        if (st.merge_tasks.count(target->peer_key) != 0 || st.merge_tasks.size() >= kMaxPeerLinks ||
            st.merge_joins.count(target->peer_key) != 0 || st.merge_joins.size() >= kMaxMergeJoins) {
            return;
        }
        // Recording the peer before the hook runs makes a second request for it return above
        // instead of starting a parallel join; end_merge_join removes the record.
        st.merge_joins.insert(target->peer_key);
        // The requester stays null when the sender's connection is no longer found.
        if (const ConnectionRecord* c = find_connection(st, sender)) requester = c->outbox;
    }
    sp->hooks.merge_join(sp, MergeJoinRequest{std::move(target->url), std::move(target->peer_key),
                                              std::move(password), std::move(requester)});
}

void handle_remove(const StatePtr& sp, const Json& msg) {
    std::string sid = sid_of(msg);
    // Released after the lock, so that whatever the handle's destructor does
    // happens outside the State section.
    std::unique_ptr<StopHandle> link;

    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    auto lab = st.source_labels.find(sid);
    if (lab == st.source_labels.end()) return;
    std::string label = lab->second;

    // A label with a running task is a peer link; its handle is stopped here under the lock, but
    // destroyed only after the lock is released.
    auto task = st.merge_tasks.find(label);
    const bool peer_link = task != st.merge_tasks.end();
    if (peer_link) {
        link = std::move(task->second);
        st.merge_tasks.erase(task);
        if (link) link->stop();
    }

    // A source connected here directly: told once its entry is gone, so that
    // it stops sending into nothing. A peer link was stopped above.
    std::shared_ptr<Outbox> direct;
    auto entry = st.source_registry.find(label);
    // Only a source connected here directly, and still live, is sent the close.
    if (!peer_link && entry != st.source_registry.end() && entry->second.live()) {
        direct = entry->second.owner_outbox;
    }
    st.source_labels.erase(lab);
    remove_source_entry(st, label);
    // Pushed after the entry is removed, with code 1000 and the removal reason.
    if (direct) push_outbox(direct, OutMsg::close(kCloseNormal, kRemovedReason));
}

// The update that tells viewers where a moved panel now stands; none for a
// panel without both coordinates.
std::optional<Json> moved_panel_update(const std::string& id, const Json& panel) {
    auto x = panel.find("x");
    auto y = panel.find("y");
    if (x == panel.end() || y == panel.end()) return std::nullopt;
    Json payload = Json::object();
    payload["x"] = *x;
    payload["y"] = *y;
    Json u = Json::object();
    u["id"] = id;
    u["payload"] = std::move(payload);
    u["type"] = "update";
    return u;
}

void handle_offset(const StatePtr& sp, const Json& msg) {
    std::string sid = sid_of(msg);
    double x = number_or_zero(msg, "x");
    double y = number_or_zero(msg, "y");

    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    auto lab = st.source_labels.find(sid);
    if (lab == st.source_labels.end()) return;
    auto entry = st.source_registry.find(lab->second);
    if (entry == st.source_registry.end()) return;
    SourceEntry& e = entry->second;

    // Example: stored offset (10, 0) and a message with x 15, y 0 give dx 5, dy 0; every panel,
    // update state and shape moves right by 5. Sending the same offset again changes nothing and
    // sends nothing.
    double dx = x - e.offset_x;
    double dy = y - e.offset_y;
    if (dx == 0.0 && dy == 0.0) return;
    e.offset_x = x;
    e.offset_y = y;

    // Panels in registration order first, so that viewers get the updates in
    // the order the panels were put up.
    std::vector<Json> updates;
    std::unordered_set<std::string> done;
    // Panels that are not objects are skipped; one lacking x or y is still shifted but yields no
    // update.
    auto shift_panel = [&](const std::string& id, Json& panel) {
        if (!panel.is_object()) return;
        offset_xy(panel, dx, dy);
        if (auto u = moved_panel_update(id, panel)) updates.push_back(std::move(*u));
    };
    for (const auto& id : e.component_order) {
        auto c = e.components.find(id);
        // done skips ids listed twice in component_order and ids no longer in components.
        if (c == e.components.end() || !done.insert(id).second) continue;
        shift_panel(id, c->second);
    }
    // Panels missing from component_order follow, in map order.
    for (auto& [id, panel] : e.components) {
        if (done.count(id) == 0) shift_panel(id, panel);
    }
    offset_update_states(e, dx, dy);
    for (auto& [id, shape] : e.api_shapes) {
        if (shape.is_object()) offset_xy(shape, dx, dy);
    }

    for (const auto& u : updates) {
        const std::string& id = u["id"].get_ref<const std::string&>();
        // Each update reaches only the viewers in the panel's roles.
        fan_out(st, Audience::viewers().in_roles(component_roles(e, id)), to_text(u),
                update_message_key(u));
    }
    // Every viewer then gets the sources message built from the changed State.
    fan_out(st, Audience::viewers(), to_text(merge_sources_message(st)));
}

}  // namespace

std::optional<MergeTarget> normalize_merge_address(std::string_view text) {
    MergeTarget t;
    auto sep = text.find("://");
    if (sep != std::string_view::npos) {
        auto scheme = mapped_scheme(text.substr(0, sep));
        if (!scheme) return std::nullopt;
        std::string_view rest = text.substr(sep + 3);
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        t.peer_key = std::string(rest.substr(0, rest.find('/')));
        std::string path(rest);
        // "/ws" is appended unless the path already ends in it: "h:1/x" becomes "h:1/x/ws".
        if (!(path.size() >= 3 && path.compare(path.size() - 3, 3, "/ws") == 0)) path += "/ws";
        t.url = *scheme + "://" + path;
        return t;
    }
    // Host and port; a bare text is a port on this machine.
    if (!text.empty() && text.front() == ':') {
        t.peer_key = "localhost" + std::string(text);
    } else if (text.find(':') != std::string_view::npos) {
        t.peer_key = std::string(text);
    } else {
        t.peer_key = "localhost:" + std::string(text);
    }
    t.url = "ws://" + t.peer_key + "/ws";
    return t;
}

void end_merge_join(State& st, const std::string& peer_key) { st.merge_joins.erase(peer_key); }

// Messages that are not objects, and unknown types, are ignored.
void handle_merge_command(const StatePtr& sp, uint64_t sender, const Json& msg,
                          const std::string& type) {
    if (!msg.is_object()) return;
    if (type == "merge_add") {
        handle_join_request(sp, sender, msg, false);
    } else if (type == "merge_auth") {
        handle_join_request(sp, sender, msg, true);
    } else if (type == "merge_remove") {
        handle_remove(sp, msg);
    } else if (type == "merge_offset") {
        handle_offset(sp, msg);
    }
}

}  // namespace rz
