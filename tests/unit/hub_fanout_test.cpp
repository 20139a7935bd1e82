// A fan-out wakes the writers of its recipients once per event loop: one
// message to many connections crosses to each loop once, whatever the
// audience.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hub/connections.hpp"
#include "hub/fanout.hpp"
#include "support/hub_fixture.hpp"

using namespace rz;
using rz::test::HubFixture;

namespace {

// Records every wake-up it is given: alone (wake) or with its loop's others
// (wake_together, called on the group's first waker).
struct Counts {
    // Counts plain wake() calls; every case expects zero, since all wake-ups should come grouped
    // by loop.
    int single = 0;
    // One entry per wake_together call: the loop it came from and the outboxes it was handed.
    std::vector<std::pair<const void*, std::set<const Outbox*>>> groups;
};

struct CountingWaker : Waker {
    Counts* counts;
    const void* loop_id;
    const Outbox* box;
    CountingWaker(Counts* c, const void* l, const Outbox* b) : counts(c), loop_id(l), box(b) {}
    void wake() override { ++counts->single; }
    const void* loop() const override { return loop_id; }
    void wake_together(std::vector<std::shared_ptr<Waker>>& group) override {
        std::set<const Outbox*> boxes;
        // The static_cast holds only because every outbox in these tests gets a CountingWaker.
        for (const auto& w : group) boxes.insert(static_cast<CountingWaker*>(w.get())->box);
        counts->groups.emplace_back(loop_id, std::move(boxes));
    }
};

// Gives `ob` a counting waker on `loop`.
void wake_on(const std::shared_ptr<Outbox>& ob, Counts& counts, const void* loop) {
    ob->set_waker(std::make_shared<CountingWaker>(&counts, loop, ob.get()));
}

// The writers take what is queued and wait.
void drain_all(const std::vector<std::shared_ptr<Outbox>>& boxes) {
    for (const auto& ob : boxes) {
        std::vector<OutMsg> batch;
        while (ob->drain_or_wait(batch)) batch.clear();
    }
}

TEST(FanOut, WakesEachLoopOnceForOneMessageToMany) {
    constexpr int kLoops = 3;
    constexpr uint64_t kViewers = 300;
    // Only the addresses of these ints are used, as three distinct loop identities.
    int loops[kLoops];
    HubFixture f;
    std::map<const void*, std::set<const Outbox*>> viewers_of, followers_of, sources_of;
    std::vector<std::shared_ptr<Outbox>> boxes;
    Counts counts;
    for (uint64_t id = 1; id <= kViewers; ++id) {
        auto ob = f.add_viewer(id);
        // id % 3 spreads the 300 viewers evenly, 100 per loop.
        const void* loop = &loops[id % kLoops];
        wake_on(ob, counts, loop);
        viewers_of[loop].insert(ob.get());
        // Even ids follow s0:p, giving 150 subscribers with 50 on each loop. The hub mutex is held
        // because subscribe changes shared state.
        if (id % 2 == 0) {
            std::lock_guard lk(f.sp->mu);
            subscribe(f.st(), id, "s0:p");
            followers_of[loop].insert(ob.get());
        }
        boxes.push_back(ob);
    }
    for (uint64_t id = 1001; id <= 1004; ++id) {
        auto ob = f.add_source(id, "cam" + std::to_string(id));
        // Sources 1001 to 1004 land on loops 2, 0, 1 and 2, so loop 2 has two sources.
        const void* loop = &loops[id % kLoops];
        wake_on(ob, counts, loop);
        sources_of[loop].insert(ob.get());
        boxes.push_back(ob);
    }
    auto everyone = viewers_of;
    for (const auto& [loop, set] : sources_of) everyone[loop].insert(set.begin(), set.end());

    struct Case {
        const char* name;
        std::function<size_t(State&)> send;
        const std::map<const void*, std::set<const Outbox*>>& want;
    } cases[] = {
        {"all", [](State& st) { return fan_out(st, Audience::all(), "m"); }, everyone},
        {"viewers", [](State& st) { return fan_out(st, Audience::viewers(), make_text_frame("m")); }, viewers_of},
        {"subscribers", [](State& st) { return fan_out(st, Audience::subscribers("s0:p"), "m"); }, followers_of},
        {"sources", [](State& st) { return fan_out(st, Audience::sources(), "m"); }, sources_of},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drain_all(boxes);
        counts = Counts{};
        size_t reached = 0;
        {
            std::lock_guard lk(f.sp->mu);
            reached = c.send(f.st());
        }
        size_t want_reached = 0;
        for (const auto& [loop, set] : c.want) want_reached += set.size();
        // The count fan_out returns must equal the number of intended recipients over all loops.
        EXPECT_EQ(reached, want_reached);
        EXPECT_EQ(counts.single, 0);
        // One crossing per loop, holding exactly that loop's recipients.
        std::map<const void*, std::set<const Outbox*>> got;
        for (const auto& [loop, set] : counts.groups) {
            // A second group from the same loop would mean the message crossed to that loop twice.
            EXPECT_EQ(got.count(loop), 0u) << "a loop woken twice";
            got[loop] = set;
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
