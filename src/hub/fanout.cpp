#include "hub/fanout.hpp"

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

}  // namespace rz
