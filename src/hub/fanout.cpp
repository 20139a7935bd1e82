#include "hub/fanout.hpp"

#include "hub/registry.hpp"

namespace rz {

namespace {

bool admits(const Audience& to, uint64_t id, const ConnectionRecord& c) {
    if (id == to.except) return false;
    if (to.skip_relays && c.relay) return false;
    // Read from the record: nothing is looked up per recipient.
    if (!to.roles.empty() && !role_allows(to.roles, c.role)) return false;
    return true;
}

// Calls `push(outbox)` for every member of `to`, in the set's order.
template <class Push>
void for_each_member(State& st, const Audience& to, Push&& push) {
    switch (to.set) {
        case Audience::Set::All:
        case Audience::Set::Viewers:
            for (auto& [id, c] : st.connections) {
                if (to.set == Audience::Set::Viewers && c.kind != ConnKind::Viewer) continue;
                if (admits(to, id, c)) push(c.outbox);
            }
            return;
        case Audience::Set::Subscribers: {
            auto subs = st.subscribers.find(to.panel);
            if (subs == st.subscribers.end()) return;
            for (uint64_t id : subs->second) {
                auto c = st.connections.find(id);
                if (c != st.connections.end() && admits(to, id, c->second)) push(c->second.outbox);
            }
            return;
        }
    }
}

template <class Push>
void for_each_member(State& st, SourceOwners, Push&& push) {
    for (auto& [label, e] : st.source_registry) {
        if (e.owner_outbox) push(e.owner_outbox);
    }
}

// Queues one frame on every member of `to`, the writers' wake-ups handed
// over together at the end.
template <class To>
size_t queue_frame(State& st, const To& to, const std::shared_ptr<const Frame>& frame) {
    size_t n = 0;
    WakeBatch wakes;
    for_each_member(st, to, [&](const std::shared_ptr<Outbox>& ob) {
        ob->push(OutMsg::shared(frame), &wakes);
        ++n;
    });
    return n;
}

// The same with a text, encoded when its first member is found.
template <class To>
size_t queue_text(State& st, const To& to, std::string_view text, std::string coalesce_key) {
    std::shared_ptr<const Frame> frame;
    size_t n = 0;
    WakeBatch wakes;
    for_each_member(st, to, [&](const std::shared_ptr<Outbox>& ob) {
        if (!frame) frame = make_text_frame(text, std::move(coalesce_key));
        ob->push(OutMsg::shared(frame), &wakes);
        ++n;
    });
    return n;
}

}  // namespace

size_t fan_out(State& st, const Audience& to, const std::shared_ptr<const Frame>& frame) {
    return queue_frame(st, to, frame);
}

size_t fan_out(State& st, const Audience& to, std::string_view text, std::string coalesce_key) {
    return queue_text(st, to, text, std::move(coalesce_key));
}

size_t fan_out(State& st, SourceOwners to, const std::shared_ptr<const Frame>& frame) {
    return queue_frame(st, to, frame);
}

size_t fan_out(State& st, SourceOwners to, std::string_view text, std::string coalesce_key) {
    return queue_text(st, to, text, std::move(coalesce_key));
}

}  // namespace rz
