#include "hub/record_update.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

namespace rz {

namespace {

// A JSON integer that is zero or more, as an index or a count.
std::optional<size_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<size_t>(v.get<uint64_t>());
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i >= 0) return static_cast<size_t>(i);
    }
    return std::nullopt;
}

// Moves the numeric position members of the payload into the record.
void take_record_members(Json& record, Json& payload) {
    for (const char* key : {"x", "y", "rotation", "opacity"}) {
        auto it = payload.find(key);
        if (it == payload.end() || !it->is_number()) continue;
        record[key] = std::move(*it);
        payload.erase(it);
    }
}

// Writes "post" into the panel's JSON-encoded data. Leaves the payload as
// it is when the data cannot take it.
void take_post(Json& record, Json& payload) {
    auto post = payload.find("post");
    if (post == payload.end()) return;
    auto props = record.find("props");
    if (props == record.end() || !props->is_object()) return;
    auto data = props->find("data");
    if (data == props->end() || !data->is_string()) return;
    auto decoded = parse_json(data->get_ref<const std::string&>());
    if (!decoded || !decoded->is_object() || decoded->empty()) return;

    const char* target = nullptr;
    for (const char* key : {"value", "text", "src"}) {
        if (decoded->contains(key)) {
            target = key;
            break;
        }
    }
    if (target == nullptr) return;

    (*decoded)[target] = std::move(*post);
    *data = to_text(*decoded);
    payload.erase(post);
}

// Appends an extension's points to the traces of a stored figure. False when
// the figure or the extension does not have the expected shape.
bool extend_plot(Json* state, const Json& ext) {
    if (state == nullptr || !state->is_object()) return false;
    auto plot = state->find("plot");
    if (plot == state->end() || !plot->is_object() || plot->empty()) return false;
    auto traces = plot->find("data");
    if (traces == plot->end() || !traces->is_array()) return false;
    if (!ext.is_object() || ext.empty()) return false;
    auto indices = ext.find("indices");
    auto xs = ext.find("x");
    auto ys = ext.find("y");
    if (indices == ext.end() || !indices->is_array()) return false;
    if (xs == ext.end() || !xs->is_array()) return false;
    if (ys == ext.end() || !ys->is_array()) return false;

    std::optional<size_t> max;
    if (auto m = ext.find("max"); m != ext.end()) max = non_negative_integer(*m);

    for (size_t j = 0; j < indices->size(); ++j) {
        auto i = non_negative_integer((*indices)[j]);
        if (!i || *i >= traces->size()) continue;
        Json& trace = (*traces)[*i];
        if (!trace.is_object()) continue;
        for (const auto& [key, points] : {std::pair<const char*, const Json*>{"x", &*xs},
                                          std::pair<const char*, const Json*>{"y", &*ys}}) {
            if (!trace.contains(key)) trace[key] = Json::array();
            Json& series = trace[key];
            if (!series.is_array()) continue;
            if (j < points->size() && (*points)[j].is_array()) {
                for (const auto& p : (*points)[j]) series.push_back(p);
            }
            if (max && series.size() > *max) {
                auto drop = static_cast<std::ptrdiff_t>(series.size() - *max);
                series.erase(series.begin(), series.begin() + drop);
            }
        }
    }
    return true;
}

// A whole new figure makes any pending extension of the stored one stale;
// an extension of a stored figure is made to it and leaves the payload.
void take_plot_members(Json* stored, Json& payload) {
    if (payload.contains("plot")) {
        if (stored != nullptr && stored->is_object()) stored->erase("plot_extend");
    } else if (auto ext = payload.find("plot_extend"); ext != payload.end()) {
        if (extend_plot(stored, *ext)) payload.erase(ext);
    }
}

// An update naming `roles`: kept apart for each of them, over nothing that
// others see (the panel's record and its state for everyone stay as they
// are). An extension of the figure everyone has extends a copy of it.
void apply_role_update(SourceEntry& e, const std::string& id, Json payload,
                       const std::vector<std::string>& roles) {
    auto open = e.update_states.find(id);
    const Json* open_plot = nullptr;
    if (open != e.update_states.end() && open->second.is_object()) {
        if (auto plot = open->second.find("plot"); plot != open->second.end()) open_plot = &*plot;
    }
    auto& scoped = e.role_update_states[id];
    for (auto role = roles.begin(); role != roles.end(); ++role) {
        if (std::find(roles.begin(), role, *role) != role) continue;  // named twice
        Json& state = scoped[*role];
        if (!state.is_object()) state = Json::object();
        Json p = payload;
        if (open_plot != nullptr && p.contains("plot_extend") && !p.contains("plot") && !state.contains("plot")) {
            state["plot"] = *open_plot;
        }
        take_plot_members(&state, p);
        for (auto& [key, value] : p.items()) state[key] = std::move(value);
        if (state.empty()) scoped.erase(*role);
    }
    if (scoped.empty()) e.role_update_states.erase(id);
}

}  // namespace

void offset_xy(Json& obj, double dx, double dy) {
    if (!obj.is_object()) return;
    for (const auto& [key, d] : {std::pair<const char*, double>{"x", dx},
                                 std::pair<const char*, double>{"y", dy}}) {
        auto it = obj.find(key);
        if (it == obj.end() || !it->is_number()) continue;
        double sum = it->get<double>() + d;
        if (std::isfinite(sum)) {
            *it = sum;
        } else {
            *it = nullptr;
        }
    }
}

void apply_update(SourceEntry& e, const std::string& id, Json payload, const std::vector<std::string>& roles) {
    if (!payload.is_object()) return;
    if (!roles.empty()) {
        apply_role_update(e, id, std::move(payload), roles);
        return;
    }
    // Everyone who may see the panel now has these members' values, those
    // holding a role as well: no role keeps older values of its own.
    if (auto scoped = e.role_update_states.find(id); scoped != e.role_update_states.end()) {
        for (auto it = scoped->second.begin(); it != scoped->second.end();) {
            Json& state = it->second;
            for (const auto& [key, value] : payload.items()) {
                if (key == "plot_extend") {
                    // A role's own figure grows as everyone's does.
                    if (state.contains("plot")) extend_plot(&state, value);
                } else {
                    state.erase(key);
                }
            }
            if (payload.contains("plot")) state.erase("plot_extend");
            it = state.empty() ? scoped->second.erase(it) : std::next(it);
        }
        if (scoped->second.empty()) e.role_update_states.erase(scoped);
    }

    if (auto rec = e.components.find(id); rec != e.components.end() && rec->second.is_object()) {
        take_record_members(rec->second, payload);
        take_post(rec->second, payload);
    }

    auto state = e.update_states.find(id);
    Json* stored = state != e.update_states.end() ? &state->second : nullptr;
    take_plot_members(stored, payload);

    if (payload.empty()) return;
    if (state == e.update_states.end()) {
        state = e.update_states.emplace(id, Json::object()).first;
    } else if (!state->second.is_object()) {
        state->second = Json::object();
    }
    for (auto& [key, value] : payload.items()) state->second[key] = std::move(value);
}

std::vector<Json> stored_update_messages(const SourceEntry& e, const std::optional<std::string>& role) {
    auto message = [](const std::string& id, const Json& state) {
        Json u = Json::object();
        u["id"] = id;
        u["payload"] = state;
        u["type"] = "update";
        return u;
    };
    // The state kept for `role` of the panel `id`, if any.
    auto own = [&](const std::string& id) -> const Json* {
        if (!role) return nullptr;
        auto scoped = e.role_update_states.find(id);
        if (scoped == e.role_update_states.end()) return nullptr;
        auto it = scoped->second.find(*role);
        return it != scoped->second.end() ? &it->second : nullptr;
    };
    std::vector<Json> out;
    out.reserve(e.update_states.size());
    auto push_own = [&](const std::string& id) {
        const Json* state = own(id);
        if (state == nullptr) return;
        Json u = message(id, *state);
        u["roles"] = Json::array({*role});
        out.push_back(std::move(u));
    };
    for (const auto& [id, state] : e.update_states) {
        out.push_back(message(id, state));
        push_own(id);
    }
    if (role) {
        for (const auto& [id, scoped] : e.role_update_states) {
            if (e.update_states.count(id) == 0) push_own(id);
        }
    }
    return out;
}

void forget_update_state(SourceEntry& e, const std::string& id) {
    e.update_states.erase(id);
    e.role_update_states.erase(id);
}

void offset_update_states(SourceEntry& e, double dx, double dy) {
    for (auto& [id, state] : e.update_states) offset_xy(state, dx, dy);
    for (auto& [id, scoped] : e.role_update_states) {
        for (auto& [role, state] : scoped) offset_xy(state, dx, dy);
    }
}

}  // namespace rz
