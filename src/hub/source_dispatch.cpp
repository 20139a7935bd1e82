/*
 * Routes each message from a source connection by its "type". Missing, empty or unknown types go
 * to handle_client_message, and file_ack, file_meta and response go to handlers that lock on their
 * own. View, shared, get_image/get_snapshot and serve_config are handled under sp->mu whether or
 * not the label has an entry. Every other type needs the sender's SourceEntry and is dropped
 * without one. Component messages get their id qualified as "sid:id" and their coordinates offset,
 * are stored in the entry, and are fanned out to the other viewers, limited by roles.
 */
#include "hub/source_dispatch.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "hub/canvas.hpp"
#include "hub/components.hpp"
#include "hub/fanout.hpp"
#include "hub/file_relay.hpp"
#include "hub/presence.hpp"
#include "hub/record_update.hpp"
#include "hub/registry.hpp"
#include "hub/viewer_dispatch.hpp"
#include "queue/coalesce_keys.hpp"

namespace rz {

namespace {

enum class SourceType {
    Draw,
    View,
    Shared,
    Shape,
    Arrow,
    Order,
    Update,
    Remove,
    Register,
    ShapeUpdate,
    FileAck,
    FileMeta,
    Response,
    GetImage,
    GetSnapshot,
    ServeConfig,
    GraveyardUpdate,
};

// This is a linear scan over the names; nullopt makes the caller fall back to client handling.
std::optional<SourceType> source_type_of(std::string_view t) {
    static const std::pair<std::string_view, SourceType> kTypes[] = {
        {"draw", SourceType::Draw},
        {"view", SourceType::View},
        {"shared", SourceType::Shared},
        {"shape", SourceType::Shape},
        {"arrow", SourceType::Arrow},
        {"order", SourceType::Order},
        {"update", SourceType::Update},
        {"remove", SourceType::Remove},
        {"register", SourceType::Register},
        {"shape_update", SourceType::ShapeUpdate},
        {"file_ack", SourceType::FileAck},
        {"file_meta", SourceType::FileMeta},
        {"response", SourceType::Response},
        {"get_image", SourceType::GetImage},
        {"get_snapshot", SourceType::GetSnapshot},
        {"serve_config", SourceType::ServeConfig},
        {"graveyard_update", SourceType::GraveyardUpdate},
    };
    for (const auto& [name, type] : kTypes) {
        if (name == t) return type;
    }
    return std::nullopt;
}

SourceEntry* find_entry(State& st, const std::string& label) {
    auto it = st.source_registry.find(label);
    return it == st.source_registry.end() ? nullptr : &it->second;
}

void handle_view(State& st, uint64_t conn_id, const Json& msg) {
    auto view = msg.find("view");
    // A non-object st.view is replaced by {}; the incoming keys then overwrite, and the other keys
    // are kept. The message is forwarded to all viewers except the sender even when it has no
    // object "view".
    if (view != msg.end() && view->is_object()) {
        if (!st.view.is_object()) st.view = Json::object();
        for (const auto& [key, value] : view->items()) st.view[key] = value;
    }
    fan_out(st, Audience::viewers().but(conn_id), to_text(msg));
}

void handle_get_shapes(State& st, const std::string& label, Json& msg) {
    const SourceEntry* e = find_entry(st, label);
    // With no entry the prefix is empty, so "shape:a" becomes "shape::a". The message also goes to
    // the sender, since Audience::viewers() has no but().
    std::string_view prefix = e != nullptr ? std::string_view(e->sid) : std::string_view();
    auto ids = msg.find("shapeIds");
    if (ids != msg.end() && ids->is_array()) *ids = prefix_shape_refs(*ids, prefix);
    fan_out(st, Audience::viewers(), to_text(msg));
}

void handle_serve_config(State& st, const Json& msg) {
    const std::pair<const char*, bool State::*> kFlags[] = {
        {"uiInspector", &State::ui_inspector},
        {"uiGraveyard", &State::ui_graveyard},
        {"cursors", &State::cursors},
        {"uiHosting", &State::ui_hosting},
    };
    // Only boolean members change a flag; the whole message is forwarded either way.
    for (const auto& [key, field] : kFlags) {
        auto it = msg.find(key);
        if (it != msg.end() && it->is_boolean()) st.*field = it->get<bool>();
    }
    fan_out(st, Audience::viewers(), to_text(msg));
}

void handle_graveyard_update(State& st, SourceEntry& e, uint64_t conn_id, const Json& msg) {
    auto items = msg.find("items");
    Json out = Json::object();
    // Item ids get the sid prefix, and a missing or non-array "items" is sent as []. The text is
    // built before out moves into graveyard_items.
    out["items"] = items != msg.end() && items->is_array() ? prefix_shape_ids(*items, e.sid)
                                                           : Json::array();
    out["type"] = "graveyard_update";
    std::string text = to_text(out);
    e.graveyard_items = std::move(out);
    fan_out(st, Audience::viewers().but(conn_id), text);
}

// Merges a "shape_update" into the stored shape, member by member.
void merge_shape_update(Json& stored, const Json& msg) {
    // id and type are skipped so the stored shape keeps its qualified id. props merge member by
    // member only when both sides are objects: stored {w:1,h:2} with update {w:5} gives {w:5,h:2};
    // otherwise the update's props are ignored.
    for (const auto& [key, value] : msg.items()) {
        if (key == "id" || key == "type") continue;
        if (key == "props") {
            auto props = stored.find("props");
            if (props != stored.end() && props->is_object() && value.is_object()) {
                for (const auto& [pk, pv] : value.items()) (*props)[pk] = pv;
            }
            continue;
        }
        stored[key] = value;
    }
}

// Who may see a message about `qid`: the roles the message names, or else
// those of the panel's registration, so that a panel's updates reach no one
// its registration keeps out.
std::vector<std::string> reach_roles(const SourceEntry& e, const std::string& qid, const Json& msg) {
    // A message's own non-empty roles win, whether narrower or wider than the registration's.
    std::vector<std::string> roles = message_roles(msg);
    if (roles.empty()) roles = component_roles(e, qid);
    return roles;
}

// "shape", "arrow", "order", "update", "remove", "register", "shape_update".
void handle_component_path(State& st, SourceEntry& e, const std::string& label, uint64_t conn_id,
                           SourceType type, Json& msg) {
    // A missing or non-string id yields "sid:" with an empty local part; sid "s2" and id "btn"
    // give "s2:btn". Rewriting msg["id"] makes both the stored copy and the forwarded text carry
    // the qualified id.
    const std::string* local = get_string(msg, "id");
    std::string qid = format_qualified_id(e.sid, local != nullptr ? *local : std::string());
    msg["id"] = qid;

    switch (type) {
        case SourceType::Shape:
            offset_xy(msg, e.offset_x, e.offset_y);
            // Each shape message replaces the whole earlier one under the same id.
            e.api_shapes[qid] = msg;
            break;
        case SourceType::Arrow:
            // A ref already prefixed by a known sid is kept; any other ref gets this source's sid.
            for (const char* key : {"start", "end"}) {
                auto it = msg.find(key);
                if (it != msg.end() && it->is_string()) {
                    *it = qualify_id(st, e.sid, it->get_ref<const std::string&>());
                }
            }
            e.arrows[qid] = msg;
            break;
        // An order only has its id qualified before it is forwarded.
        case SourceType::Order:
            break;
        case SourceType::Update: {
            auto payload = msg.find("payload");
            // A missing or non-object payload becomes {}, so offset_xy and the update state always
            // get an object.
            if (payload == msg.end() || !payload->is_object()) {
                msg["payload"] = Json::object();
                payload = msg.find("payload");
            }
            offset_xy(*payload, e.offset_x, e.offset_y);
            // Serialised before the payload moves into the stored state.
            std::string text = to_text(msg);
            // update_key lets the fan-out coalesce queued updates for the same panel.
            std::string key = update_key(qid, *payload);
            std::vector<std::string> roles = reach_roles(e, qid, msg);
            apply_update(e, qid, std::move(*payload), message_roles(msg));
            fan_out(st, Audience::viewers().but(conn_id).in_roles(std::move(roles)), text, std::move(key));
            // This returns early, so the shared fan-out below is skipped; updates are the only
            // messages here sent with a key.
            return;
        }
        case SourceType::Remove:
            // Goes by the message's own roles only: it carries nothing but the
            // id, and a viewer holding a copy from a wider registration needs it.
            std::erase(e.component_order, qid);
            e.components.erase(qid);
            forget_update_state(e, qid);
            e.arrows.erase(qid);
            e.api_shapes.erase(qid);
            break;
        case SourceType::Register:
            msg["owner"] = label;
            offset_xy(msg, e.offset_x, e.offset_y);
            // Re-registering an existing id replaces the stored message but keeps its place in
            // component_order.
            if (e.components.find(qid) == e.components.end()) e.component_order.push_back(qid);
            e.components[qid] = msg;
            break;
        case SourceType::ShapeUpdate: {
            offset_xy(msg, e.offset_x, e.offset_y);
            // A shape_update for an unknown or non-object shape is still forwarded, just not
            // stored.
            auto stored = e.api_shapes.find(qid);
            if (stored != e.api_shapes.end() && stored->second.is_object()) {
                merge_shape_update(stored->second, msg);
            }
            break;
        }
        // Types not listed above are neither stored nor forwarded.
        default:
            return;
    }
    // Roles are read after the switch: for a remove the registration is already gone, so only the
    // message's roles apply.
    fan_out(st, Audience::viewers().but(conn_id).in_roles(reach_roles(e, qid, msg)), to_text(msg));
}

}  // namespace

// The exact length is reserved, and ':' is always inserted even when either part is empty.
std::string format_qualified_id(std::string_view sid, std::string_view id) {
    std::string out;
    out.reserve(sid.size() + 1 + id.size());
    out.append(sid);
    out.push_back(':');
    out.append(id);
    return out;
}

std::string qualify_id(const State& st, std::string_view prefix, std::string_view ref) {
    auto colon = ref.find(':');
    // With prefix "s2", "s1:a" stays when s1 is a known sid. "s9:a" with s9 unknown becomes
    // "s2:s9:a", and "s1:" becomes "s2:s1:" because nothing follows its colon.
    if (colon != std::string_view::npos && colon + 1 < ref.size() &&
        st.source_labels.find(std::string(ref.substr(0, colon))) != st.source_labels.end()) {
        return std::string(ref);
    }
    return format_qualified_id(prefix, ref);
}

Json prefix_shape_ids(const Json& list, std::string_view prefix) {
    // Non-arrays, and elements without a string id, pass through unchanged.
    if (!list.is_array()) return list;
    Json out = Json::array();
    for (const auto& v : list) {
        const std::string* id = get_string(v, "id");
        if (id == nullptr) {
            out.push_back(v);
            continue;
        }
        Json item = v;
        item["id"] = format_qualified_id(prefix, *id);
        out.push_back(std::move(item));
    }
    return out;
}

Json prefix_shape_refs(const Json& list, std::string_view prefix) {
    if (!list.is_array()) return list;
    static constexpr std::string_view kShape = "shape:";
    Json out = Json::array();
    for (const auto& v : list) {
        if (!v.is_string()) {
            out.push_back(v);
            continue;
        }
        std::string_view ref = v.get_ref<const std::string&>();
        // An optional "shape:" is stripped and always re-added, so both "a" and "shape:a" become
        // "shape:s1:a" for prefix "s1".
        if (ref.starts_with(kShape)) ref.remove_prefix(kShape.size());
        std::string s(kShape);
        s += format_qualified_id(prefix, ref);
        out.push_back(std::move(s));
    }
    return out;
}

void handle_source_message(const StatePtr& sp, const std::string& label, uint64_t conn_id,
                           Json msg) {
    std::optional<SourceType> type;
    if (const std::string* t = get_string(msg, "type"); t != nullptr && !t->empty()) {
        type = source_type_of(*t);
    }
    if (!type) {
        handle_client_message(sp, conn_id, std::move(msg));
        return;
    }

    // These three take the lock themselves.
    switch (*type) {
        case SourceType::FileAck: complete_file_ack(sp, msg); return;
        case SourceType::FileMeta: complete_file_meta(sp, msg); return;
        case SourceType::Response: handle_response(sp, msg); return;
        default: break;
    }

    // Every handler below reads or writes State only while this lock is held.
    std::lock_guard lk(sp->mu);
    State& st = sp->st;

    switch (*type) {
        case SourceType::View: handle_view(st, conn_id, msg); return;
        case SourceType::Shared:
            if (SourceEntry* e = find_entry(st, label)) e->shared_message = msg;
            fan_out(st, Audience::viewers().but(conn_id), to_text(msg));
            return;
        case SourceType::GetImage:
        case SourceType::GetSnapshot: handle_get_shapes(st, label, msg); return;
        case SourceType::ServeConfig: handle_serve_config(st, msg); return;
        default: break;
    }

    // The rest belong to a registered source; without an entry they are dropped.
    SourceEntry* e = find_entry(st, label);
    if (e == nullptr) return;
    switch (*type) {
        // Draw diffs go to handle_source_draw together with the entry.
        case SourceType::Draw: handle_source_draw(st, *e, conn_id, msg); return;
        case SourceType::GraveyardUpdate: handle_graveyard_update(st, *e, conn_id, msg); return;
        default: handle_component_path(st, *e, label, conn_id, *type, msg); return;
    }
}

}  // namespace rz
