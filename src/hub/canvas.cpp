#include "hub/canvas.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "hub/connections.hpp"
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

const Json& after_record_of(const Json& v) { return v.is_array() && v.size() == 2 ? v[1] : v; }

// A record's share of the canvas as the initial sync sends it: its id
// quoted, a colon, the record, a comma.
size_t record_bytes(const std::string& id, const Json& record) { return id.size() + 4 + to_text(record).size(); }

// What each id of a host diff leaves behind, in the order apply_diff takes
// the sections: its size on the canvas afterwards, or nothing when removed.
std::unordered_map<std::string, std::optional<size_t>> sizes_after(const Json& diff) {
    std::unordered_map<std::string, std::optional<size_t>> out;
    for (const auto& [id, v] : diff.at("added").items()) out[id] = record_bytes(id, v);
    for (const auto& [id, v] : diff.at("updated").items()) out[id] = record_bytes(id, after_record_of(v));
    for (const auto& [id, v] : diff.at("removed").items()) out[id] = std::nullopt;
    return out;
}

// Sent back to a viewer whose draw the full canvas refused: the diff that
// takes its own canvas back to what the host kept. The records it added are
// named in "removed"; what it changed or removed comes back as stored.
std::string refusal_text(const State& st, const Json& diff) {
    Json undo = empty_diff();
    for (const char* name : {"added", "updated"}) {
        for (const auto& [id, v] : diff.at(name).items()) {
            auto kept = st.canvas.find(id);
            if (kept != st.canvas.end()) {
                undo["updated"][id] = kept->second;
            } else {
                undo["removed"][id] = Json::object();
            }
        }
    }
    for (const auto& [id, v] : diff.at("removed").items()) {
        auto kept = st.canvas.find(id);
        if (kept != st.canvas.end()) undo["added"][id] = kept->second;
    }
    Json out = Json::object();
    out["diff"] = std::move(undo);
    out["reason"] = "canvas_full";
    out["type"] = "draw";
    return to_text(out);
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
    auto after = sizes_after(*host);
    size_t total = st.canvas_bytes;
    for (const auto& [id, size] : after) {
        auto was = st.canvas_record_bytes.find(id);
        if (was != st.canvas_record_bytes.end()) total -= was->second;
        if (size) total += *size;
    }
    if (total > st.canvas_max_bytes && total > st.canvas_bytes) {
        if (const ConnectionRecord* back = find_connection(st, sender))
            push_outbox(back->outbox, OutMsg::text(refusal_text(st, *host)));
        return;
    }

    Json out = Json::object();
    out["diff"] = std::move(*host);
    out["type"] = "draw";
    auto frame = make_text_frame(to_text(out));
    fan_out(st, Audience::viewers().but(sender), frame);
    fan_out(st, Audience::sources(), frame);

    // The relay text is built; the records can now move into the canvas.
    apply_diff(st.canvas, out["diff"]);
    for (auto& [id, size] : after) {
        if (size) {
            st.canvas_record_bytes[id] = *size;
        } else {
            st.canvas_record_bytes.erase(id);
        }
    }
    st.canvas_bytes = total;
}

}  // namespace rz
