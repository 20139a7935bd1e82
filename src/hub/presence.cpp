/*
 * Builds the welcome message and the presence list of connected viewers and sources, and keeps the
 * list's broadcasts within kPresenceBytesPerSecond. broadcast_presence writes the list text,
 * stores it and its count in State, sets how long later broadcasts must wait, and fans it out
 * under the presence coalesce key. presence_changed either broadcasts at once or marks the list
 * dirty and schedules a flush, which flush_presence carries out. When the broadcast is deferred,
 * join_presence sends the newcomer the last list with its own entry appended.
 */
#include "hub/presence.hpp"

#include <algorithm>
#include <utility>

#include "hub/fanout.hpp"
#include "hub/hosting_status.hpp"
#include "queue/coalesce_keys.hpp"

namespace rz {

namespace {

// {"count":N,"type":"presence","viewers":[...]} around entries already
// written: `viewers`, then `last` when not empty.
std::string presence_text(size_t count, std::string_view viewers, std::string_view last = {}) {
    // For example, count 2, viewers {"a":1} and last {"b":2} give
    // {"count":2,"type":"presence","viewers":[{"a":1},{"b":2}]}.
    std::string out = R"({"count":)";
    out += std::to_string(count);
    out += R"(,"type":"presence","viewers":[)";
    // Three more bytes at most: the joining comma and the closing "]}".
    out.reserve(out.size() + viewers.size() + last.size() + 3);
    out += viewers;
    if (!viewers.empty() && !last.empty()) out += ',';
    out += last;
    out += "]}";
    return out;
}

}  // namespace

std::string display_name(std::string_view name) { return std::string(utf8_prefix(name, kMaxNameChars)); }

Json welcome_message(const State& st, const ConnIdentity& s) {
    Json you = Json::object();
    you["color"] = s.color;
    // The receiving connection always shows as "desktop" here, while presence_entry marks sources
    // as "process".
    you["device"] = "desktop";
    you["id"] = s.public_id();
    you["name"] = s.name;
    you["role"] = text_or_null(s.role);

    Json j = Json::object();
    j["auth"] = st.protected_canvas();
    j["cursors"] = st.cursors;
    j["features"] = Json::array({"rel"});
    j["hosting"] = hosting_status_json(st);
    j["mergeHost"] = true;
    j["mergeServer"] = text_or_null(st.merge_server);
    j["protocol"] = 1;
    j["reload"] = false;
    j["runId"] = st.run_id;
    j["selfUrl"] = text_or_null(st.self_url);
    j["type"] = "welcome";
    j["uiGraveyard"] = st.ui_graveyard;
    j["uiHosting"] = st.ui_hosting;
    j["uiInspector"] = st.ui_inspector;
    // An empty view is sent as null.
    j["view"] = st.view.empty() ? Json(nullptr) : st.view;
    j["you"] = std::move(you);
    return j;
}

Json presence_entry(const ConnIdentity& s) {
    Json j = Json::object();
    j["color"] = s.color;
    j["device"] = s.is_source() ? "process" : "desktop";
    j["id"] = s.public_id();
    j["name"] = s.name;
    j["role"] = text_or_null(s.role);
    return j;
}

Json presence_message(const State& st) {
    Json viewers = Json::array();
    for (const auto& [id, c] : st.connections) {
        if (c.presence) viewers.push_back(*c.presence);
    }
    Json j = Json::object();
    j["count"] = static_cast<uint64_t>(viewers.size());
    j["type"] = "presence";
    j["viewers"] = std::move(viewers);
    return j;
}

void broadcast_presence(State& st) {
    // Cleared first, so a flush scheduled for a deferred change finds nothing left to send.
    st.presence_dirty = false;
    // Written entry by entry, as to_text(presence_message(st)) would be,
    // without copying the entries; kept for the newcomers to come.
    std::string& viewers = st.presence_sent_viewers;
    viewers.clear();
    size_t count = 0;
    for (const auto& [id, c] : st.connections) {
        if (!c.presence) continue;
        if (count++ > 0) viewers += ',';
        viewers += to_text(*c.presence);
    }
    st.presence_sent_count = count;
    std::string text = presence_text(st.presence_sent_count, viewers);
    // The time this broadcast's bytes take at the allowed rate.
    const double seconds = static_cast<double>(text.size()) *
                           static_cast<double>(st.connections.size()) / kPresenceBytesPerSecond;
    st.presence_quiet_until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                       std::chrono::duration<double>(seconds));
    fan_out(st, Audience::all(), text, std::string(kPresenceKey));
}

bool presence_changed(State& st) {
    if (!st.schedule_presence_flush) {
        broadcast_presence(st);
        return true;
    }
    // A flush is already scheduled, and it will carry this change too.
    if (st.presence_dirty) return false;
    const auto now = SteadyClock::now();
    if (now >= st.presence_quiet_until) {
        broadcast_presence(st);
        return true;
    }
    st.presence_dirty = true;
    try {
        // Waits until the quiet time ends, but at least kPresenceGather: with 2 ms of quiet left,
        // the wait is still 5 ms.
        st.schedule_presence_flush(
            std::max<std::chrono::nanoseconds>(kPresenceGather, st.presence_quiet_until - now));
    } catch (...) {
        // No flush to come: the list goes now.
        broadcast_presence(st);
        return true;
    }
    return false;
}

void flush_presence(State& st) {
    if (st.presence_dirty) broadcast_presence(st);
}

void join_presence(State& st, const ConnIdentity& s, const std::shared_ptr<Outbox>& outbox) {
    Json entry = presence_entry(s);
    std::string entry_text = to_text(entry);
    // The entry must be in the record before presence_changed, so that a broadcast made now
    // includes it.
    st.connections[s.conn_id].presence = std::move(entry);
    // A broadcast with the new entry in it has already gone out.
    if (presence_changed(st)) return;
    // The last list sent to everyone, and this newcomer: behind by what
    // changed since, which the coming broadcast mends.
    push_outbox(outbox, OutMsg::text(presence_text(st.presence_sent_count + 1,
                                                   st.presence_sent_viewers, entry_text)));
}

std::pair<std::string, std::string> viewer_identity(const Json* entry) {
    // Each default is kept wherever the entry lacks that string member.
    std::pair<std::string, std::string> out{"?", "#888"};
    if (entry == nullptr) return out;
    if (const std::string* name = get_string(*entry, "name")) out.first = *name;
    if (const std::string* color = get_string(*entry, "color")) out.second = *color;
    return out;
}

}  // namespace rz
