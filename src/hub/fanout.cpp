#include "hub/fanout.hpp"

#include <algorithm>

namespace rz {

void broadcast_to_viewers(State& st, std::string_view text) {
    if (st.viewer_outboxes.empty()) return;
    auto frame = make_text_frame(text);
    WakeBatch wakes;
    for (auto& [id, ob] : st.viewer_outboxes) ob->push(OutMsg::shared(frame));
}

void broadcast_to_all(State& st, std::string_view text) {
    if (st.all_outboxes.empty()) return;
    broadcast_to_all(st, make_text_frame(text));
}

void broadcast_to_all(State& st, const std::shared_ptr<const Frame>& frame) {
    if (st.all_outboxes.empty()) return;
    WakeBatch wakes;
    for (auto& [id, ob] : st.all_outboxes) ob->push(OutMsg::shared(frame));
}

void relay_to_other_viewers(State& st, uint64_t sender, std::string_view text) {
    if (st.viewer_outboxes.empty()) return;
    auto frame = make_text_frame(text);
    WakeBatch wakes;
    for (auto& [id, ob] : st.viewer_outboxes) {
        if (id != sender) ob->push(OutMsg::shared(frame));
    }
}

bool session_in_roles(const State& st, uint64_t conn_id, const std::vector<std::string>& roles) {
    auto it = st.presence_entries.find(conn_id);
    if (it == st.presence_entries.end()) return false;
    // Read in place: nothing is copied per recipient.
    const std::string* role = get_string(it->second, "role");
    return role != nullptr && std::find(roles.begin(), roles.end(), *role) != roles.end();
}

void relay_to_viewers_in_roles(State& st, uint64_t sender, const std::vector<std::string>& roles,
                               std::string_view text) {
    if (roles.empty()) {
        relay_to_other_viewers(st, sender, text);
        return;
    }
    std::shared_ptr<const Frame> frame;
    WakeBatch wakes;
    for (auto& [id, ob] : st.viewer_outboxes) {
        if (id == sender || !session_in_roles(st, id, roles)) continue;
        if (!frame) frame = make_text_frame(text);
        ob->push(OutMsg::shared(frame));
    }
}

void relay_to_viewers_in_roles(State& st, uint64_t sender, const std::vector<std::string>& roles,
                               const std::shared_ptr<const Frame>& frame) {
    WakeBatch wakes;
    for (auto& [id, ob] : st.viewer_outboxes) {
        if (id == sender) continue;
        if (!roles.empty() && !session_in_roles(st, id, roles)) continue;
        ob->push(OutMsg::shared(frame));
    }
}

}  // namespace rz
