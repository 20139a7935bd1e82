// An in-memory hub for unit tests: a State with viewers and sources entered
// the way their sessions enter them, and helpers to read what was queued.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "hub/outbox.hpp"
#include "hub/presence.hpp"
#include "hub/registry.hpp"
#include "hub/session_info.hpp"
#include "hub/state.hpp"

namespace rz::test {

/// Every queued text of `ob`, in sending order; "<close>" for a close
/// marker. Drains the queue.
inline std::vector<std::string> texts(const std::shared_ptr<Outbox>& ob) {
    std::vector<std::string> out;
    for (auto& m : drain_outbox(ob)) {
        out.emplace_back(m.kind == MsgKind::Close ? "<close>" : std::string(m.payload()));
    }
    return out;
}

/// Every queued text of `ob`, parsed (null for what is not JSON). Drains.
inline std::vector<Json> messages(const std::shared_ptr<Outbox>& ob) {
    std::vector<Json> out;
    for (auto& t : texts(ob)) out.push_back(parse_json(t).value_or(Json()));
    return out;
}

/// Empties the queues of `obs` (what was sent before the step under test).
inline void drop_queued(std::initializer_list<std::shared_ptr<Outbox>> obs) {
    for (const auto& ob : obs) drain_outbox(ob);
}

/// The "type" of each queued message, in order. Drains.
inline std::vector<std::string> types(const std::shared_ptr<Outbox>& ob) {
    std::vector<std::string> out;
    for (auto& m : messages(ob)) {
        const std::string* t = get_string(m, "type");
        out.push_back(t ? *t : std::string("<none>"));
    }
    return out;
}

struct HubFixture {
    StatePtr sp = make_shared_state();

    /// Direct access for arranging and checking; tests are single-threaded.
    State& st() { return sp->st; }

    static SessionInfo session(uint64_t id, bool is_source, std::string label = {},
                               std::optional<std::string> role = std::nullopt) {
        SessionInfo s;
        s.conn_id = id;
        s.is_source = is_source;
        s.label = label.empty() ? "source" + std::to_string(id) : std::move(label);
        s.name = is_source ? s.label : "viewer" + std::to_string(id);
        s.color = "#ef4444";
        s.role = std::move(role);
        return s;
    }

    /// A viewer with a presence entry, in all_outboxes and viewer_outboxes.
    std::shared_ptr<Outbox> add_viewer(uint64_t id, std::optional<std::string> role = std::nullopt) {
        auto ob = new_outbox();
        std::lock_guard lk(sp->mu);
        st().all_outboxes[id] = ob;
        st().viewer_outboxes[id] = ob;
        st().presence_entries[id] = presence_entry(session(id, false, {}, std::move(role)));
        return ob;
    }

    /// A source connection with a presence entry that owns the entry of
    /// `label` (what its session does before the first message).
    std::shared_ptr<Outbox> add_source(uint64_t id, const std::string& label) {
        auto ob = new_outbox();
        {
            std::lock_guard lk(sp->mu);
            st().all_outboxes[id] = ob;
            st().presence_entries[id] = presence_entry(session(id, true, label));
        }
        register_source(sp, label, id, ob);
        return ob;
    }

    /// The end of a source connection: out of the maps, entry released.
    void drop_source(uint64_t id, const std::string& label, const std::shared_ptr<Outbox>& ob) {
        std::lock_guard lk(sp->mu);
        st().all_outboxes.erase(id);
        st().presence_entries.erase(id);
        release_source_owner(st(), label, ob);
    }

    /// The source id under which `label` is registered ("" when none).
    std::string sid_of(const std::string& label) {
        auto it = st().source_registry.find(label);
        return it == st().source_registry.end() ? std::string() : it->second.sid;
    }
};

}  // namespace rz::test
