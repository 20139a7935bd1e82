/*
 * Keeps one SourceEntry per label across connections and tells viewers about every change through
 * fan_out. register_source hands an entry to a connection's outbox, release_source_owner takes it
 * away only from the current owner, and remove_source_entry deletes it. Each of these sends its
 * retractions or greyed panels first and then a fresh "merge_sources" list. The remaining
 * functions build those JSON messages and read "roles" arrays, which limit which viewers a panel
 * reaches.
 */
#include "hub/registry.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "hub/fanout.hpp"
#include "hub/record_update.hpp"
#include "queue/coalesce_keys.hpp"

namespace rz {

void register_source(State& st, const std::string& label, const std::shared_ptr<Outbox>& outbox) {
    auto it = st.source_registry.find(label);
    // A new label gets the sid "s" plus the running counter (counter 3 gives "s3"). source_labels
    // maps that sid back to the label so qualify_id can recognise it as a prefix.
    if (it == st.source_registry.end()) {
        // Built by insertion: "s" + to_string trips a false -Wrestrict in GCC 12 at -O3.
        std::string sid = std::to_string(st.next_source_number++);
        sid.insert(sid.begin(), 's');
        st.source_labels[sid] = label;
        SourceEntry fresh;
        fresh.sid = std::move(sid);
        it = st.source_registry.emplace(label, std::move(fresh)).first;
    }
    SourceEntry& e = it->second;

    // Viewers still show what the previous connection put up; the new one
    // registers its content again from scratch.
    std::vector<std::string> retractions = retraction_texts(e);
    // Only registered content is dropped: sid and offset_x/offset_y stay, so a reconnecting source
    // keeps its id prefix and position.
    e.component_order.clear();
    e.components.clear();
    e.update_states.clear();
    e.role_update_states.clear();
    e.arrows.clear();
    e.drawn_shapes.clear();
    e.api_shapes.clear();
    e.shared_message.reset();
    e.graveyard_items.reset();
    e.owner_outbox = outbox;

    // Removals go out first; the source list that follows then includes this entry.
    for (const auto& text : retractions) fan_out(st, Audience::viewers(), text);
    fan_out(st, Audience::viewers(), to_text(merge_sources_message(st)));
}

void release_source_owner(State& st, const std::string& label,
                          const std::shared_ptr<Outbox>& outbox) {
    auto it = st.source_registry.find(label);
    if (it == st.source_registry.end()) return;
    SourceEntry& e = it->second;
    // Ownership is by identity: a newer connection that took the label over
    // must survive the end of the older one.
    if (!e.owner_outbox || e.owner_outbox != outbox) return;
    e.owner_outbox.reset();
    // greyed[i] is built from component_order[i], so index i pairs each message with its id. Each
    // one reaches only the roles of that component's registration and carries update_message_key
    // for coalescing.
    const std::vector<Json> greyed = greyed_update_messages(e.component_order);
    for (size_t i = 0; i < greyed.size(); ++i) {
        const std::string& id = e.component_order[i];
        fan_out(st, Audience::viewers().in_roles(component_roles(e, id)), to_text(greyed[i]),
                update_message_key(greyed[i]));
    }
    fan_out(st, Audience::viewers(), to_text(merge_sources_message(st)));
}

void remove_source_entry(State& st, const std::string& label) {
    // For an unknown label this stays empty, and viewers get only the source list.
    std::vector<std::string> retractions;
    auto it = st.source_registry.find(label);
    if (it != st.source_registry.end()) {
        // The texts are captured before the erase destroys the entry.
        retractions = retraction_texts(it->second);
        st.source_labels.erase(it->second.sid);
        st.source_registry.erase(it);
    }
    for (const auto& text : retractions) fan_out(st, Audience::viewers(), text);
    fan_out(st, Audience::viewers(), to_text(merge_sources_message(st)));
}

// The offset is sent as the two-element array [x, y], and status comes from e.live().
Json merge_source_entry_json(const std::string& label, const SourceEntry& e) {
    Json j = Json::object();
    j["label"] = label;
    j["offset"] = Json::array({Json(e.offset_x), Json(e.offset_y)});
    j["sid"] = e.sid;
    j["status"] = e.live() ? "live" : "offline";
    j["uri"] = "dialin:" + label;
    return j;
}

Json merge_sources_message(const State& st) {
    Json sources = Json::array();
    // Sources are listed in the registry's iteration order.
    for (const auto& [label, e] : st.source_registry) {
        sources.push_back(merge_source_entry_json(label, e));
    }
    Json j = Json::object();
    j["sources"] = std::move(sources);
    j["type"] = "merge_sources";
    return j;
}

std::vector<Json> remove_messages(const std::vector<std::string>& ids) {
    std::vector<Json> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        Json j = Json::object();
        j["id"] = id;
        j["type"] = "remove";
        out.push_back(std::move(j));
    }
    return out;
}

// Components come in registration order, then arrows, then API shapes. Drawn shapes are retracted
// instead by one "draw" message whose diff names them under "removed", with added and updated left
// empty.
std::vector<Json> retraction_messages(const SourceEntry& e) {
    std::vector<std::string> ids = e.component_order;
    ids.reserve(ids.size() + e.arrows.size() + e.api_shapes.size());
    for (const auto& [id, v] : e.arrows) ids.push_back(id);
    for (const auto& [id, v] : e.api_shapes) ids.push_back(id);
    std::vector<Json> out = remove_messages(ids);

    if (!e.drawn_shapes.empty()) {
        Json removed = Json::object();
        for (const auto& [id, v] : e.drawn_shapes) removed[id] = Json::object();
        Json diff = Json::object();
        diff["added"] = Json::object();
        diff["removed"] = std::move(removed);
        diff["updated"] = Json::object();
        Json draw = Json::object();
        draw["diff"] = std::move(diff);
        draw["type"] = "draw";
        out.push_back(std::move(draw));
    }
    return out;
}

std::vector<std::string> retraction_texts(const SourceEntry& e) {
    std::vector<std::string> out;
    for (const auto& msg : retraction_messages(e)) out.push_back(to_text(msg));
    return out;
}

std::vector<Json> greyed_update_messages(const std::vector<std::string>& ids) {
    std::vector<Json> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        Json payload = Json::object();
        payload["opacity"] = 0.45;
        payload["operable"] = false;
        Json j = Json::object();
        j["id"] = id;
        j["payload"] = std::move(payload);
        j["type"] = "update";
        out.push_back(std::move(j));
    }
    return out;
}

std::vector<std::string> component_roles(const SourceEntry& e, const std::string& id,
                                         const Json* msg) {
    // A non-null msg takes precedence; an unknown id with no msg yields no roles, which
    // role_allows treats as open to all.
    if (msg == nullptr) {
        auto it = e.components.find(id);
        if (it == e.components.end()) return {};
        msg = &it->second;
    }
    return message_roles(*msg);
}

std::vector<std::string> message_roles(const Json& msg) {
    std::vector<std::string> roles;
    if (!msg.is_object()) return roles;
    auto r = msg.find("roles");
    if (r == msg.end() || !r->is_array()) return roles;
    for (const auto& v : *r) {
        if (v.is_string()) roles.push_back(v.get<std::string>());
    }
    return roles;
}

bool role_allows(const std::vector<std::string>& roles, const std::optional<std::string>& role) {
    // Example: roles {"admin"} with role "guest" gives false, and with no role gives false; empty
    // roles give true even without a role.
    if (roles.empty()) return true;
    if (!role) return false;
    return std::find(roles.begin(), roles.end(), *role) != roles.end();
}

}  // namespace rz
