/*
 * Checks compact_kept_state on state built while a StateHeapScope is alive: chat, canvas, view,
 * three sources with their maps, and login sessions. Its contents and the order each map is walked
 * in must survive, and the one source that holds an outbox must not gain an extra reference. Where
 * the state heap is enabled, the kept data must sit in it, and compacting after the drawings are
 * cleared must leave at most a quarter of the resident pages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/kept_state.hpp"
#include "hub/state_heap.hpp"

namespace rz {
namespace {

// A drawing with id "v1:" and i; negative i gives distinct ids in api_shapes.
Json drawing(int i) {
    return Json{{"id", "v1:" + std::to_string(i)},
                {"kind", "path"},
                {"points", {i, i + 1, i + 2, i + 3}},
                {"style", {{"color", "#123456"}, {"width", 2.5}}}};
}

// Each chat carries 60 dots, so that history is large enough to spread over memory.
Json chat(int i) {
    return Json{{"type", "chat"}, {"text", "message number " + std::to_string(i) + std::string(60, '.')}, {"seq", i}};
}

// Keys and values of a map in the order it is walked.
template <typename Map>
std::vector<std::pair<std::string, std::string>> walk(const Map& m) {
    // Values are turned to text, so two walks compare by both content and order.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : m) out.emplace_back(k, to_text(v));
    return out;
}

State sample_state(const std::shared_ptr<Outbox>& owner) {
    State st;
    StateHeapScope keep;
    for (int i = 0; i < 30; ++i) st.chat_history.push_back(chat(i));
    for (int i = 0; i < 200; ++i) st.canvas["v1:" + std::to_string(i)] = drawing(i);
    st.view = Json{{"x", 10.5}, {"y", -3}, {"zoom", 2}};
    // Only s1 is live and holds the owner outbox; s0 and s2 hold null.
    for (int s = 0; s < 3; ++s) {
        SourceEntry e;
        e.sid = "s" + std::to_string(s);
        e.component_order = {"slider-" + std::to_string(s), "plot-" + std::to_string(s)};
        e.shared_message = Json{{"type", "shared"}, {"n", s}};
        e.graveyard_items = Json::array({Json{{"id", "gone"}}});
        for (int c = 0; c < 20; ++c) {
            std::string id = "panel-" + std::to_string(c);
            e.components[id] = Json{{"id", id}, {"kind", "slider"}, {"min", 0}, {"max", c}};
            e.update_states[id] = Json{{"value", c * 0.5}};
            e.arrows["a" + std::to_string(c)] = Json{{"from", id}, {"to", "panel-0"}};
            e.drawn_shapes["d" + std::to_string(c)] = drawing(c);
            e.api_shapes["api" + std::to_string(c)] = drawing(-c);
        }
        e.offset_x = s * 100.0;
        e.offset_y = -s;
        e.owner_outbox = s == 1 ? owner : nullptr;
        e.live = s == 1;
        st.source_labels[e.sid] = "source " + std::to_string(s);
        st.source_registry.emplace("source " + std::to_string(s), std::move(e));
    }
    // Odd-numbered sessions have the "editor" role; even-numbered ones have none.
    for (int i = 0; i < 12; ++i)
        st.login_sessions["token-" + std::to_string(i) + std::string(40, 't')] =
            LoginSession{i % 2 ? std::optional<std::string>("editor") : std::nullopt, SteadyClock::time_point{}};
    return st;
}

TEST(KeptState, CompactingKeepsEveryContentAndTheOrderMapsAreWalkedIn) {
    // Stands for a live source's outbox: only its identity and count matter.
    auto marker = std::make_shared<int>(7);
    // An aliasing shared_ptr: it shares the int's reference count but points to it as an Outbox,
    // so it can only be compared and counted, never used.
    std::shared_ptr<Outbox> owner_alias(marker, reinterpret_cast<Outbox*>(marker.get()));
    StatePtr sp = make_shared_state(sample_state(owner_alias));
    State& st = sp->st;
    // Taken after the state holds its copy, so any extra reference added by compacting shows as a
    // higher count.
    const long owners = owner_alias.use_count();

    auto chat_before = st.chat_history;
    auto canvas_before = walk(st.canvas);
    auto view_before = st.view;
    auto labels_before = st.source_labels;
    std::vector<std::string> source_keys_before;
    for (const auto& [label, e] : st.source_registry) source_keys_before.push_back(label);
    std::vector<std::vector<std::pair<std::string, std::string>>> components_before, states_before, shapes_before;
    for (const auto& [label, e] : st.source_registry) {
        components_before.push_back(walk(e.components));
        states_before.push_back(walk(e.update_states));
        shapes_before.push_back(walk(e.drawn_shapes));
    }
    std::vector<std::string> logins_before;
    // A session without a role is written "-" so the two kinds stay distinct.
    for (const auto& [t, s] : st.login_sessions) logins_before.push_back(t + "=" + s.role.value_or("-"));

    compact_kept_state(*sp);

    EXPECT_EQ(st.chat_history, chat_before);
    EXPECT_EQ(walk(st.canvas), canvas_before);
    EXPECT_EQ(st.view, view_before);
    EXPECT_EQ(st.source_labels, labels_before);
    std::vector<std::string> source_keys;
    size_t i = 0;
    for (const auto& [label, e] : st.source_registry) {
        source_keys.push_back(label);
        EXPECT_EQ(walk(e.components), components_before[i]) << label;
        EXPECT_EQ(walk(e.update_states), states_before[i]) << label;
        EXPECT_EQ(walk(e.drawn_shapes), shapes_before[i]) << label;
        // live and owner_outbox are checked per source, since only s1 had them set.
        EXPECT_EQ(e.live, e.sid == "s1");
        EXPECT_EQ(e.owner_outbox.get(), e.sid == "s1" ? owner_alias.get() : nullptr);
        EXPECT_EQ(e.component_order.size(), 2u);
        EXPECT_EQ(*e.shared_message, (Json{{"type", "shared"}, {"n", std::stoi(e.sid.substr(1))}}));
        EXPECT_EQ(e.offset_x, std::stoi(e.sid.substr(1)) * 100.0);
        ++i;
    }
    EXPECT_EQ(source_keys, source_keys_before);
    std::vector<std::string> logins;
    for (const auto& [t, s] : st.login_sessions) logins.push_back(t + "=" + s.role.value_or("-"));
    EXPECT_EQ(logins, logins_before);
    // The source still holds its connection's outbox once, not twice.
    EXPECT_EQ(owner_alias.use_count(), owners);

    // The heap checks are skipped when the state heap is not enabled.
    if (state_heap_enabled()) {
        EXPECT_TRUE(in_state_heap(st.chat_history.data()));
        EXPECT_TRUE(in_state_heap(&st.canvas.begin()->second));
        EXPECT_TRUE(in_state_heap(&st.source_registry.begin()->second));
        EXPECT_TRUE(in_state_heap(st.login_sessions.begin()->first.data()));
    }
}

TEST(KeptState, CompactingLetsThePagesOfRemovedDrawingsGoBack) {
    if (!state_heap_enabled()) GTEST_SKIP() << "the sanitizers own operator new in this build";
    // Releases free pages first, so base counts only pages that are already in use.
    release_state_heap_pages();
    const size_t base = state_heap_resident_bytes();
    StatePtr sp = make_shared_state();
    State& st = sp->st;
    {
        // A crowd draws; now and then someone chats. Both are kept.
        StateHeapScope keep;
        for (int i = 0; i < 6000; ++i) {
            st.canvas["v1:" + std::to_string(i)] = drawing(i);
            // Every 25th drawing is paired with a chat, 240 chats in all, spread among the
            // drawings.
            if (i % 25 == 0) st.chat_history.push_back(chat(i));
        }
    }
    // The drawings are cleared; the chat stays, a little on many pages.
    st.canvas.clear();
    release_state_heap_pages();
    // After the drawings are cleared, the remaining chats keep many partly used pages resident.
    const size_t scattered = state_heap_resident_bytes() - base;
    EXPECT_TRUE(state_heap_scattered());

    auto chat_before = st.chat_history;
    compact_kept_state(*sp);
    release_state_heap_pages();
    const size_t packed = state_heap_resident_bytes() - base;
    EXPECT_EQ(st.chat_history, chat_before);
    EXPECT_FALSE(state_heap_scattered());
    // Compacting must cut the resident bytes to under a quarter of the scattered amount.
    EXPECT_LT(packed * 4, scattered) << "scattered " << scattered << " B, packed " << packed << " B";
}

}  // namespace
}  // namespace rz
