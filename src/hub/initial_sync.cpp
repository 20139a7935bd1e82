#include "hub/initial_sync.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "hub/record_update.hpp"
#include "hub/registry.hpp"
#include "queue/coalesce_keys.hpp"

namespace rz {

namespace {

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

std::vector<std::shared_ptr<const Frame>> initial_sync_frames(State& st, const ConnIdentity& s) {
    std::vector<std::shared_ptr<const Frame>> out;
    auto emit = [&](const Json& m, std::string key = {}) {
        if (s.is_source() && is_draw_message(m)) return;
        if (!passes_roles(m, s.role)) return;
        out.push_back(make_text_frame(to_text(m), std::move(key)));
    };
    // A layer's drawing, shared by every newcomer of its version.
    auto draw = [&](DrawLayer& layer) {
        if (auto frame = layer.sync_frame()) out.push_back(std::move(frame));
    };

    for (auto& [label, e] : st.source_registry) {
        // A source re-attaching under its label starts from nothing.
        if (s.is_source() && label == s.label) continue;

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
        for (const Json& u : stored_update_messages(e, s.role)) {
            if (panel_admits(u["id"].get_ref<const std::string&>())) emit(u, update_message_key(u));
        }
        for (const auto& [id, m] : e.arrows) emit(m);
        for (const auto& [id, m] : e.api_shapes) emit(m);
        if (e.graveyard_items) emit(*e.graveyard_items);
        // Sources never get other sources' drawings.
        if (!s.is_source()) draw(e.drawn_shapes);
        if (!e.live()) {
            for (const auto& m : greyed_update_messages(e.component_order)) {
                const std::string& id = m["id"].get_ref<const std::string&>();
                if (panel_admits(id)) emit(m, update_message_key(m));
            }
        }
    }

    if (!s.is_source()) draw(st.canvas);
    if (!st.source_registry.empty()) out.push_back(make_text_frame(to_text(merge_sources_message(st))));
    return out;
}

std::vector<std::string> initial_sync_messages(State& st, const ConnIdentity& s, std::vector<std::string>* keys) {
    std::vector<std::string> out;
    for (const auto& f : initial_sync_frames(st, s)) {
        out.emplace_back(f->payload());
        if (keys) keys->push_back(f->coalesce_key() ? *f->coalesce_key() : std::string());
    }
    return out;
}

void prepare_initial_sync(const StatePtr& sp, const ConnIdentity& s) {
    // Sources never get drawings.
    if (s.is_source()) return;
    using Slot = DrawLayer::SyncSlot;
    auto layers = [](State& st, auto&& visit) {
        visit(st.canvas);
        for (auto& [label, e] : st.source_registry) visit(e.drawn_shapes);
    };
    std::vector<std::shared_ptr<Slot>> stale;
    {
        std::lock_guard lk(sp->mu);
        layers(sp->st, [&](DrawLayer& l) {
            if (!l.empty() && !l.current_sync_frame()) stale.push_back(l.slot());
        });
    }
    for (const auto& slot : stale) {
        // One newcomer builds a layer's message; the others that want the
        // same one wait for it here rather than build it again.
        std::lock_guard building(slot->building);
        for (int attempt = 0; attempt < kSyncBuildAttempts; ++attempt) {
            std::optional<DrawLayer::Snapshot> snap;
            {
                std::lock_guard lk(sp->mu);
                layers(sp->st, [&](DrawLayer& l) {
                    if (l.slot() == slot && !l.empty() && !l.current_sync_frame()) snap = l.snapshot();
                });
            }
            if (!snap) break;
            auto frame = DrawLayer::build(*snap);
            std::lock_guard lk(sp->mu);
            DrawLayer::install(*snap, std::move(frame));
            // Installed unless the layer changed meanwhile: then again.
            if (slot->version == snap->version) break;
        }
    }
}

}  // namespace rz
