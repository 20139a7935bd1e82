#include "hub/record_update.hpp"

#include <cmath>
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

void apply_update(SourceEntry& e, const std::string& id, Json payload) {
    if (!payload.is_object()) return;

    if (auto rec = e.components.find(id); rec != e.components.end() && rec->second.is_object()) {
        take_record_members(rec->second, payload);
        take_post(rec->second, payload);
    }

    auto state = e.update_states.find(id);
    if (payload.contains("plot")) {
        // A whole new figure makes any pending extension stale.
        if (state != e.update_states.end() && state->second.is_object()) {
            state->second.erase("plot_extend");
        }
    } else if (auto ext = payload.find("plot_extend"); ext != payload.end()) {
        Json* stored = state != e.update_states.end() ? &state->second : nullptr;
        if (extend_plot(stored, *ext)) payload.erase(ext);
    }

    if (payload.empty()) return;
    if (state == e.update_states.end()) {
        state = e.update_states.emplace(id, Json::object()).first;
    } else if (!state->second.is_object()) {
        state->second = Json::object();
    }
    for (auto& [key, value] : payload.items()) state->second[key] = std::move(value);
}

}  // namespace rz
