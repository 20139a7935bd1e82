#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hub/memory_trim.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Clock = TrimSchedule::Clock;

// Departures at the given offsets (ms): the trim is due once they have
// stopped for the quiet time, however long they went on.
TEST(TrimSchedule, DueOnceDeparturesHaveStoppedForTheQuietTime) {
    struct Case {
        std::vector<int> reports_ms;
        int due_ms;
    };
    const Case cases[] = {
        {{0}, 1500},
        {{0, 300}, 1800},
        {{0, 400, 800, 1200, 1600, 2000, 2400}, 3900},  // a steady stream waits
    };
    const Clock::time_point t0{};
    for (const Case& c : cases) {
        TrimSchedule s(1500ms);
        for (int ms : c.reports_ms) s.note(t0 + std::chrono::milliseconds(ms));
        ASSERT_TRUE(s.due());
        EXPECT_EQ(*s.due(), t0 + std::chrono::milliseconds(c.due_ms)) << c.reports_ms.size();
    }
}

TEST(TrimSchedule, NothingDueUntilReportedAndServedClearsIt) {
    TrimSchedule s(1500ms);
    EXPECT_FALSE(s.due());
    const Clock::time_point t0{};
    s.note(t0);
    s.served();
    EXPECT_FALSE(s.due());
    s.note(t0 + 5s);
    EXPECT_EQ(*s.due(), t0 + 6500ms);
}

TEST(MemoryTrim, ADepartureLeadsToOneTrim) {
    unsigned long before = memory_trims_done();
    for (int i = 0; i < 100; ++i) note_connection_ended();
    for (int i = 0; i < 100 && memory_trims_done() == before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(memory_trims_done(), before + 1);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(memory_trims_done(), before + 1);
}

}  // namespace
}  // namespace rz
