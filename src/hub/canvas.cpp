#include "hub/canvas.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "hub/fanout.hpp"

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

// The record that an "updated" entry leaves on the canvas.
Json after_record(Json&& v) {
    if (v.is_array() && v.size() == 2) return std::move(v[1]);
    return std::move(v);
}

}  // namespace

std::string after_colon(std::string_view id) {
    auto pos = id.find(':');
    if (pos == std::string_view::npos) return std::string(id);
    return std::string(id.substr(pos + 1));
}

void apply_diff(std::unordered_map<std::string, Json>& records, Json& diff) {
    if (!diff.is_object()) return;
    if (auto added = diff.find("added"); added != diff.end() && added->is_object()) {
        for (auto it = added->begin(); it != added->end(); ++it) records[it.key()] = std::move(it.value());
    }
    if (auto updated = diff.find("updated"); updated != diff.end() && updated->is_object()) {
        for (auto it = updated->begin(); it != updated->end(); ++it) {
            records[it.key()] = after_record(std::move(it.value()));
        }
    }
    if (auto removed = diff.find("removed"); removed != diff.end() && removed->is_object()) {
        for (auto it = removed->begin(); it != removed->end(); ++it) records.erase(it.key());
    }
}

Json remap_record(const Json& record, const IdMap& map) {
    Json out = record;
    remap_record_in_place(out, map);
    return out;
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

    Json out = Json::object();
    out["diff"] = std::move(*host);
    out["type"] = "draw";
    auto frame = make_text_frame(to_text(out));
    for (auto& [id, ob] : st.viewer_outboxes) {
        if (id != sender) ob->push(OutMsg::shared(frame));
    }
    for (auto& [label, e] : st.source_registry) {
        if (e.owner_outbox) e.owner_outbox->push(OutMsg::shared(frame));
    }

    // The relay text is built; the records can now move into the canvas.
    apply_diff(st.canvas, out["diff"]);
}

}  // namespace rz
