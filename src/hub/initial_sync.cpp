#include "hub/initial_sync.hpp"

#include <algorithm>
#include <utility>

#include "hub/fanout.hpp"
#include "hub/record_update.hpp"
#include "hub/registry.hpp"

namespace rz {

namespace {

// {"diff":{"added":{...records...},"removed":{},"updated":{}},"type":"draw"}
// written straight from the map: the records are not copied, only sorted
// by id so that the keys come out in ascending byte order.
std::string added_draw_text(const std::unordered_map<std::string, Json>& records) {
    std::vector<const std::pair<const std::string, Json>*> sorted;
    sorted.reserve(records.size());
    for (const auto& kv : records) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });

    std::string out = R"({"diff":{"added":{)";
    bool first = true;
    for (const auto* kv : sorted) {
        if (!first) out += ',';
        first = false;
        out += to_text(Json(kv->first));
        out += ':';
        out += to_text(kv->second);
    }
    out += R"(},"removed":{},"updated":{}},"type":"draw"})";
    return out;
}

bool is_draw_message(const Json& m) {
    const std::string* type = get_string(m, "type");
    return type != nullptr && *type == "draw";
}

// A message with a string "id" and "roles" reaches only sessions holding
// one of those roles; everything else reaches everybody.
bool passes_roles(const Json& m, const std::optional<std::string>& role) {
    return get_string(m, "id") == nullptr || role_allows(message_roles(m), role);
}

}  // namespace

std::vector<std::string> initial_sync_messages(const State& st, const SessionInfo& s,
                                               std::vector<std::string>* keys) {
    std::vector<std::string> out;
    auto push = [&](std::string text, std::string key) {
        out.push_back(std::move(text));
        if (keys) keys->push_back(std::move(key));
    };
    auto emit = [&](const Json& m, std::string key = {}) {
        if (s.is_source && is_draw_message(m)) return;
        if (!passes_roles(m, s.role)) return;
        push(to_text(m), std::move(key));
    };

    for (const auto& [label, e] : st.source_registry) {
        // A source re-attaching under its label starts from nothing.
        if (s.is_source && label == s.label) continue;

        if (e.shared_message) emit(*e.shared_message);
        for (const auto& id : e.component_order) {
            auto c = e.components.find(id);
            if (c != e.components.end()) emit(c->second);
        }
        // A panel's stored state and its greyed look reach only the roles of
        // its registration, as its live updates do.
        auto panel_admits = [&, &entry = e](const std::string& id) {
            return role_allows(component_roles(entry, id), s.role);
        };
        for (const auto& [id, state] : e.update_states) {
            if (!panel_admits(id)) continue;
            Json u = Json::object();
            u["id"] = id;
            u["payload"] = state;
            u["type"] = "update";
            emit(u, update_coalesce_key(id, state));
        }
        for (const auto& [id, m] : e.arrows) emit(m);
        for (const auto& [id, m] : e.api_shapes) emit(m);
        if (e.graveyard_items) emit(*e.graveyard_items);
        // Sources never get other sources' drawings.
        if (!e.drawn_shapes.empty() && !s.is_source) push(added_draw_text(e.drawn_shapes), {});
        if (!e.live()) {
            for (const auto& m : greyed_update_messages(e.component_order)) {
                const std::string& id = m["id"].get_ref<const std::string&>();
                if (panel_admits(id)) emit(m, update_message_key(m));
            }
        }
    }

    if (!s.is_source && !st.canvas.empty()) push(added_draw_text(st.canvas), {});
    if (!st.source_registry.empty()) push(to_text(merge_sources_message(st)), {});
    return out;
}

}  // namespace rz
