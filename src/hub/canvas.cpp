#include "hub/canvas.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "hub/connections.hpp"
#include "hub/fanout.hpp"
#include "hub/source_dispatch.hpp"

namespace rz {

namespace {

constexpr const char* kSections[] = {"added", "updated", "removed"};

Json empty_diff() {
    Json d = Json::object();
    for (const char* name : kSections) d[name] = Json::object();
    return d;
}

void remap_string_member(Json& obj, const char* key, const IdMap& map) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) *it = map(it->get_ref<const std::string&>());
}

// Rewrites the ids of a record in place.
void remap_record_in_place(Json& v, const IdMap& map) {
    if (!v.is_object()) return;
    remap_string_member(v, "id", map);
    auto props = v.find("props");
    if (props != v.end() && props->is_object()) {
        remap_string_member(*props, "bindStart", map);
        remap_string_member(*props, "bindEnd", map);
    }
}

// One section entry of a diff: [before, after] pairs have both records
// remapped, anything else is one record.
Json remap_entry(const Json& v, const IdMap& map) {
    Json out = v;
    if (out.is_array() && out.size() == 2) {
        remap_record_in_place(out[0], map);
        remap_record_in_place(out[1], map);
    } else {
        remap_record_in_place(out, map);
    }
    return out;
}

// Sent back to the sender of a draw that a full layer refused: the diff
// that takes its own copy back to what the layer kept, in the sender's ids
// (`to_sender` of the stored ones). The records it added are named in
// "removed"; what it changed or removed comes back as stored.
std::string refusal_text(const DrawLayer& layer, const Json& diff, const IdMap& to_sender) {
    Json undo = empty_diff();
    for (const char* name : kSections) {
        auto sec = diff.find(name);
        if (sec == diff.end() || !sec->is_object()) continue;
        const bool removed = name[0] == 'r';
        for (const auto& [id, v] : sec->items()) {
            if (layer.contains(id)) {
                undo[removed ? "added" : "updated"][to_sender(id)] = remap_entry(layer.at(id), to_sender);
            } else if (!removed) {
                undo["removed"][to_sender(id)] = Json::object();
            }
        }
    }
    Json out = Json::object();
    out["diff"] = std::move(undo);
    out["reason"] = "canvas_full";
    out["type"] = "draw";
    return to_text(out);
}

void send_to(const State& st, uint64_t conn_id, std::string text) {
    if (const ConnectionRecord* c = find_connection(st, conn_id)) push_outbox(c->outbox, OutMsg::text(text));
}

}  // namespace

std::string after_colon(std::string_view id) {
    auto pos = id.find(':');
    if (pos == std::string_view::npos) return std::string(id);
    return std::string(id.substr(pos + 1));
}

Json remap_diff(const Json& diff, const IdMap& map) {
    Json out = empty_diff();
    if (!diff.is_object()) return out;
    for (const char* name : kSections) {
        auto sec = diff.find(name);
        if (sec == diff.end() || !sec->is_object()) continue;
        Json& dst = out[name];
        for (const auto& [id, v] : sec->items()) dst[map(id)] = remap_entry(v, map);
    }
    return out;
}

void handle_viewer_draw(const StatePtr& sp, uint64_t sender, const Json& msg) {
    if (!msg.is_object()) return;
    auto diff_it = msg.find("diff");
    if (diff_it == msg.end()) return;
    const Json& diff = *diff_it;
    if (!diff.is_object()) return;

    static const IdMap strip_prefix = [](const std::string& id) { return after_colon(id); };

    std::lock_guard lk(sp->mu);
    State& st = sp->st;

    // Groups by destination: the host canvas, or one source id. Source
    // groups are built in the source's own ids straight away; walking each
    // section in ascending id order keeps "later one wins" for ids that
    // collapse to the same local id.
    std::optional<Json> host;
    std::map<std::string, Json> by_source;
    for (const char* name : kSections) {
        auto sec = diff.find(name);
        if (sec == diff.end() || !sec->is_object()) continue;
        for (const auto& [id, v] : sec->items()) {
            auto colon = id.find(':');
            if (colon != std::string::npos) {
                std::string prefix = id.substr(0, colon);
                if (st.source_labels.count(prefix) != 0) {
                    auto [g, fresh] = by_source.try_emplace(std::move(prefix));
                    if (fresh) g->second = empty_diff();
                    g->second[name][after_colon(id)] = remap_entry(v, strip_prefix);
                    continue;
                }
            }
            if (!host) host = empty_diff();
            (*host)[name][id] = v;
        }
    }

    for (auto& [prefix, group] : by_source) {
        auto label = st.source_labels.find(prefix);
        if (label == st.source_labels.end()) continue;
        auto entry = st.source_registry.find(label->second);
        // An offline source's part is dropped: the daemon does not keep
        // viewers' drawings on a source's layer.
        if (entry == st.source_registry.end() || !entry->second.owner_outbox) continue;
        Json out = Json::object();
        out["diff"] = std::move(group);
        out["type"] = "draw";
        push_outbox(entry->second.owner_outbox, OutMsg::text(to_text(out)));
    }

    if (!host) return;

    // The canvas stays within its bound: a draw that would take it past is
    // neither kept nor relayed, and its sender is told to drop it.
    DrawLayer::Change change = st.canvas.prepare(*host);
    if (!st.canvas.admits(change)) {
        send_to(st, sender, refusal_text(st.canvas, *host, [](const std::string& id) { return id; }));
        return;
    }

    Json out = Json::object();
    out["diff"] = std::move(*host);
    out["type"] = "draw";
    auto frame = make_text_frame(to_text(out));
    fan_out(st, Audience::viewers().but(sender), frame);
    fan_out(st, Audience::sources(), frame);
    st.canvas.commit(std::move(change));
}

void handle_source_draw(State& st, SourceEntry& e, uint64_t sender, const Json& msg) {
    static const Json kNull;
    auto diff = msg.is_object() ? msg.find("diff") : msg.end();
    const std::string& sid = e.sid;
    Json out = Json::object();
    out["diff"] = remap_diff(diff != msg.end() ? *diff : kNull,
                             [&sid](const std::string& id) { return format_qualified_id(sid, id); });
    out["type"] = "draw";

    // Its layer is bounded as the host canvas is, and refuses the same way,
    // in the source's own ids.
    DrawLayer::Change change = e.drawn_shapes.prepare(out["diff"]);
    if (!e.drawn_shapes.admits(change)) {
        const std::string prefix = sid + ':';
        const IdMap local = [&prefix](const std::string& id) {
            return id.rfind(prefix, 0) == 0 ? id.substr(prefix.size()) : id;
        };
        send_to(st, sender, refusal_text(e.drawn_shapes, out["diff"], local));
        return;
    }
    fan_out(st, Audience::viewers().but(sender), to_text(out));
    e.drawn_shapes.commit(std::move(change));
}

}  // namespace rz
