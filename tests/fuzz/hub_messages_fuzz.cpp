// Drives a sequence of viewer and source messages, binary frames, connects and
// disconnects through the hub on an in-memory State, checking after each step
// that the registry and the connection maps still agree with each other and
// that every queued message is well formed.
//
// Input: lines separated by '\n'. Each line is an operation byte, a slot byte
// and the rest of the line as its argument:
//   t<slot><json>    text message from the slot's connection
//   b<slot><bytes>   binary frame from the slot's connection
//   c<slot>[label]   (re)connect the slot; a source slot may take a new label
//   d<slot>          disconnect the slot
//   !<flags>         interface flags from the bits of the slot byte: bit 0
//                    hosting, 1 cursors, 2 inspector, 3 graveyard; bit 4
//                    opens an in-memory ledger ("!?" sets them all)
// The slot byte is taken modulo the number of slots.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "hub/binary_relay.hpp"
#include "hub/fanout.hpp"
#include "core/json.hpp"
#include "queue/outbox.hpp"
#include "hub/conn_identity.hpp"
#include "hub/connections.hpp"
#include "hub/presence.hpp"
#include "hub/registry.hpp"
#include "hub/source_dispatch.hpp"
#include "hub/viewer_dispatch.hpp"
#include "core/clock.hpp"
#include "hub/ledger.hpp"
#include "hub/state.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace rz;

constexpr const char* kFailure = "hub invariant broken";

enum class Kind { Viewer, Source, PeerLink };

struct SlotSpec {
    Kind kind;
    const char* label;  // sources and peer links
    const char* role;   // viewers; nullptr for none
    bool relay;         // a peer's session here, or this daemon's peer link
};

// Two sources share a label so that take-overs happen; one viewer is a
// peer's session ("proxy"); the last slot is a peer link of this daemon.
constexpr SlotSpec kSlots[] = {
    {Kind::Viewer, "", nullptr, false},
    {Kind::Viewer, "", "admin", false},
    {Kind::Viewer, "", "viewer", true},
    {Kind::Source, "alpha", nullptr, false},
    {Kind::Source, "beta", nullptr, false},
    {Kind::Source, "alpha", nullptr, false},
    {Kind::PeerLink, "127.0.0.1:9001", nullptr, true},
    {Kind::Viewer, "", "operator", false},
};
constexpr size_t kSlotCount = sizeof(kSlots) / sizeof(kSlots[0]);

struct Conn {
    bool open = false;
    uint64_t id = 0;
    std::string label;
    std::shared_ptr<Outbox> outbox;
};

// Stands in for a running peer link in merge_tasks; stopping it is noted so
// that the harness ends the link's connection the way the link would.
struct FakeLink : StopHandle {
    std::vector<std::string>* stopped;
    std::string key;
    FakeLink(std::vector<std::string>* s, std::string k) : stopped(s), key(std::move(k)) {}
    void stop() override { stopped->push_back(key); }
};

struct Harness {
    std::vector<std::string> stopped_links;
    StatePtr sp = make_shared_state();
    Conn conns[kSlotCount];
    // Connections that ended: their ids and queues must be gone from State.
    std::unordered_set<uint64_t> closed_ids;
    std::vector<std::shared_ptr<Outbox>> closed_outboxes;

    Harness() {
        // The hosting side is not run here: its hooks only note the call.
        sp->hooks.host_command = [](const StatePtr&, std::string) {};
        // A join that succeeds at once records its link, as the real one
        // does under the lock (the hub must not hold it when calling).
        sp->hooks.merge_join = [this](const StatePtr& p, MergeJoinRequest req) {
            std::lock_guard lk(p->mu);
            if (!p->st.merge_tasks.count(req.label))
                p->st.merge_tasks[req.label] = std::make_unique<FakeLink>(&stopped_links, req.label);
        };
        for (size_t i = 0; i < kSlotCount; ++i) connect(i, {});
        // The opening welcome and presence traffic is the same every run.
        for (Conn& c : conns) c.outbox->drain();
    }

    ConnIdentity session_of(size_t slot) const {
        ConnIdentity s;
        s.conn_id = conns[slot].id;
        s.kind = kSlots[slot].kind == Kind::PeerLink ? ConnKind::PeerLink
                 : kSlots[slot].kind == Kind::Viewer ? ConnKind::Viewer
                                                     : ConnKind::Source;
        s.label = conns[slot].label;
        s.name = s.is_source() ? s.label : "viewer" + std::to_string(s.conn_id);
        s.color = "#10b981";
        if (kSlots[slot].role) s.role = kSlots[slot].role;
        return s;
    }

    // The steps a session (or a peer link) takes when its connection opens.
    void connect(size_t slot, std::string_view label) {
        if (conns[slot].open) disconnect(slot);
        Conn& c = conns[slot];
        const SlotSpec& spec = kSlots[slot];
        c.open = true;
        c.id = next_id();
        if (spec.kind != Kind::Viewer) {
            // Labels arrive through the query string, decoded as lossy UTF-8.
            c.label = label.empty() ? std::string(spec.label) : utf8_lossy(label);
        }
        c.outbox = new_outbox();
        Joining j;
        j.identity = session_of(slot);
        j.relay = spec.relay;
        j.outbox = c.outbox;
        std::lock_guard lk(sp->mu);
        join_connection(sp->st, j);
    }

    // The steps a session (or a peer link) takes when its connection ends.
    void disconnect(size_t slot, bool check = true) {
        Conn& c = conns[slot];
        if (!c.open) return;
        {
            std::lock_guard lk(sp->mu);
            leave_connection(sp->st, c.id);
        }
        if (check) {
            check_queue(*c.outbox);
        } else {
            c.outbox->drain();
        }
        closed_ids.insert(c.id);
        closed_outboxes.push_back(std::move(c.outbox));
        c = Conn{};
    }

    void text(size_t slot, std::string_view payload) {
        Conn& c = conns[slot];
        if (!c.open) return;
        auto msg = parse_json(payload);
        if (!msg) return;
        if (kSlots[slot].kind == Kind::Viewer) {
            handle_client_message(sp, c.id, std::move(*msg));
        } else {
            handle_source_message(sp, c.label, c.id, std::move(*msg));
        }
    }

    void binary(size_t slot, std::string_view payload) {
        Conn& c = conns[slot];
        if (!c.open) return;
        relay_binary_frame(sp, kSlots[slot].kind != Kind::Viewer, c.label, std::string(payload));
    }

    // Every text is one JSON object with a string "type"; every binary frame
    // parses and its length byte matches its name.
    static void check_queue(Outbox& ob) {
        static const bool verbose = std::getenv("RZ_FUZZ_VERBOSE") != nullptr;
        for (const OutMsg& m : ob.drain()) {
            if (verbose && m.kind == MsgKind::Text)
                std::fprintf(stderr, "  <- %.*s\n", static_cast<int>(m.payload().size()), m.payload().data());
            if (m.kind == MsgKind::Text) {
                std::string_view p = m.payload();
                CHECK(is_valid_utf8(p), p);
                auto j = parse_json(p);
                CHECK(j.has_value(), p);
                CHECK(j->is_object(), p);
                CHECK(get_string(*j, "type") != nullptr, p);
            } else if (m.kind == MsgKind::Binary) {
                CHECK(parse_frame_name(m.payload()).has_value(), m.payload());
            }
        }
    }

    void check_state() {
        std::lock_guard lk(sp->mu);
        const State& st = sp->st;

        for (const auto& [label, e] : st.source_registry) {
            auto back = st.source_labels.find(e.sid);
            CHECK(back != st.source_labels.end(), e.sid);
            CHECK(back->second == label, e.sid);
            CHECK(e.sid.size() >= 2 && e.sid[0] == 's', e.sid);
            CHECK(std::stoull(e.sid.substr(1)) < st.next_source_number, e.sid);
            std::unordered_set<std::string> seen;
            // The order list names exactly the registered panels, once each.
            for (const std::string& id : e.component_order) {
                CHECK(seen.insert(id).second, id);
                CHECK(e.components.count(id), id);
            }
            CHECK(e.component_order.size() == e.components.size(), label);
            for (const auto& ob : closed_outboxes) CHECK(e.owner_outbox != ob, label);
        }
        for (const auto& [sid, label] : st.source_labels) {
            auto it = st.source_registry.find(label);
            CHECK(it != st.source_registry.end(), sid);
            CHECK(it->second.sid == sid, sid);
        }

        for (uint64_t id : closed_ids) {
            std::string d = std::to_string(id);
            CHECK(!st.connections.count(id), d);
            for (const auto& [component, members] : st.subscribers) CHECK(!members.count(id), d);
        }

        // Every open connection has its record; all but peer links have a
        // presence entry, and the relays are marked.
        for (size_t i = 0; i < kSlotCount; ++i) {
            const Conn& c = conns[i];
            if (!c.open) continue;
            std::string d = std::to_string(c.id);
            CHECK(st.connections.count(c.id), d);
            const ConnectionRecord& r = st.connections.at(c.id);
            CHECK(r.presence.has_value() == (kSlots[i].kind != Kind::PeerLink), d);
            CHECK(r.relay == (kSlots[i].relay || kSlots[i].kind == Kind::PeerLink), d);
            CHECK((r.kind == ConnKind::Viewer) == (kSlots[i].kind == Kind::Viewer), d);
            for (const std::string& panel : r.subscriptions)
                CHECK(st.subscribers.count(panel) && st.subscribers.at(panel).count(c.id), panel);
        }

        // The records are exactly the open connections, with their own queues.
        for (const auto& [id, r] : st.connections) {
            bool found = false;
            for (const Conn& c : conns) found = found || (c.open && c.id == id && c.outbox == r.outbox);
            CHECK(found, std::to_string(id));
        }

        // Nothing reaches a connection after it ended.
        for (const auto& ob : closed_outboxes) CHECK(ob->pending_count() == 0, "closed outbox");
    }

    void drain_all() {
        for (size_t i = 0; i < kSlotCount; ++i) {
            if (!conns[i].open) continue;
            if (std::getenv("RZ_FUZZ_VERBOSE")) std::fprintf(stderr, " slot %zu:\n", i);
            check_queue(*conns[i].outbox);
        }
    }
};

void run(std::string_view data) {
    Harness h;
    h.check_state();
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string_view::npos) end = data.size();
        std::string_view line = data.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() < 2) continue;
        const char op = line[0];
        const size_t slot = static_cast<unsigned char>(line[1]) % kSlotCount;
        std::string_view arg = line.substr(2);
        switch (op) {
            case 't': h.text(slot, arg); break;
            case 'b': h.binary(slot, arg); break;
            case 'c': h.connect(slot, arg); break;
            case 'd': h.disconnect(slot); break;
            case '!': {
                const auto f = static_cast<unsigned char>(line[1]);
                std::lock_guard lk(h.sp->mu);
                h.sp->st.ui_hosting = f & 1;
                h.sp->st.cursors = f & 2;
                h.sp->st.ui_inspector = f & 4;
                h.sp->st.ui_graveyard = f & 8;
                if ((f & 16) && !h.sp->st.ledger) h.sp->st.ledger = open_ledger(":memory:");
                break;
            }
            default: continue;
        }
        // A stopped link's connection ends, without reconnecting.
        for (const std::string& key : h.stopped_links) {
            for (size_t i = 0; i < kSlotCount; ++i) {
                if (kSlots[i].kind == Kind::PeerLink && h.conns[i].open && h.conns[i].label == key)
                    h.disconnect(i);
            }
        }
        h.stopped_links.clear();
        h.check_state();
        h.drain_all();
    }
    // The closing presence traffic is the same every run: not parsed again.
    h.drain_all();
    for (size_t i = 0; i < kSlotCount; ++i) h.disconnect(i, false);
    h.check_state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The sessions drop a message whose handling throws; here a throw is a
    // fault to look at, so it is not caught.
    run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
