// An in-memory hub for unit tests: a State with viewers and sources entered
// the way their sessions enter them, and helpers to read what was queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "queue/outbox.hpp"
#include "hub/conn_identity.hpp"
#include "hub/connections.hpp"
#include "hub/initial_sync.hpp"
#include "hub/presence.hpp"
#include "hub/registry.hpp"
#include "hub/state.hpp"

namespace rz::test {

/// Every queued text of `ob`, in sending order; "<close>" for a close
/// marker. Drains the queue.
inline std::vector<std::string> texts(const std::shared_ptr<Outbox>& ob) {
    std::vector<std::string> out;
    for (auto& m : ob->drain()) {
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
    for (const auto& ob : obs) ob->drain();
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

    static ConnIdentity session(uint64_t id, ConnKind kind, std::string label = {},
                                std::optional<std::string> role = std::nullopt) {
        ConnIdentity s;
        s.conn_id = id;
        s.kind = kind;
        s.label = label.empty() ? "source" + std::to_string(id) : std::move(label);
        s.name = s.is_source() ? s.label : "viewer" + std::to_string(id);
        s.color = "#ef4444";
        s.role = std::move(role);
        return s;
    }

    /// Joins a connection as its session does, and drops what the newcomer
    /// itself was queued (welcome, presence, chat history, initial sync).
    std::shared_ptr<Outbox> join(const ConnIdentity& s) {
        auto ob = new_outbox();
        Joining j;
        j.identity = s;
        j.outbox = ob;
        std::lock_guard lk(sp->mu);
        quietly([&] { join_connection(st(), j); });
        ob->drain();
        return ob;
    }

    /// Runs a set-up step whose presence change reaches nobody else (as if
    /// it were merged into a broadcast still to come): the tests of presence
    /// drive it themselves, the others see only what they test.
    template <class Step>
    void quietly(Step&& step) {
        State& s = st();
        auto schedule = std::move(s.schedule_presence_flush);
        const auto quiet_until = s.presence_quiet_until;
        const bool dirty = s.presence_dirty;
        s.schedule_presence_flush = [](std::chrono::nanoseconds) {};
        s.presence_quiet_until = SteadyClock::time_point::max();
        step();
        s.schedule_presence_flush = std::move(schedule);
        s.presence_quiet_until = quiet_until;
        s.presence_dirty = dirty;
    }

    /// A viewer that has joined.
    std::shared_ptr<Outbox> add_viewer(uint64_t id, std::optional<std::string> role = std::nullopt) {
        return join(session(id, ConnKind::Viewer, {}, std::move(role)));
    }

    /// A source connection that has joined and owns the entry of `label`.
    std::shared_ptr<Outbox> add_source(uint64_t id, const std::string& label) {
        return join(session(id, ConnKind::Source, label));
    }

    /// The end of a connection, as its session ends it.
    void leave(uint64_t id) {
        std::lock_guard lk(sp->mu);
        quietly([&] { leave_connection(st(), id); });
    }

    /// The end of a source connection: entry released.
    void drop_source(uint64_t id, const std::string& /*label*/, const std::shared_ptr<Outbox>& /*ob*/) {
        leave(id);
    }

    /// The source id under which `label` is registered ("" when none).
    std::string sid_of(const std::string& label) {
        auto it = st().source_registry.find(label);
        return it == st().source_registry.end() ? std::string() : it->second.sid;
    }
};

}  // namespace rz::test
