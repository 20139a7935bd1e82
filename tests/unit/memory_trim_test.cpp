#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hub/memory_trim.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Clock = TrimSchedule::Clock;

// Reports at the given offsets (ms); the trim is due after the quiet time,
// but never later than the limit after the first report still unserved.
TEST(TrimSchedule, DueAfterQuietOrAtTheLatestAfterTheLimit) {
    struct Case {
        std::vector<int> reports_ms;
        int due_ms;
    };
    const Case cases[] = {
        {{0}, 500},                      // one report: quiet time
        {{0, 300}, 800},                 // quiet counts from the last report
        {{0, 400, 800, 1200, 1600}, 2000},  // a steady stream: the limit
        {{0, 1900}, 2000},
    };
    const Clock::time_point t0{};
    for (const Case& c : cases) {
        TrimSchedule s(500ms, 2s);
        for (int ms : c.reports_ms) s.note(t0 + std::chrono::milliseconds(ms));
        ASSERT_TRUE(s.due());
        EXPECT_EQ(*s.due(), t0 + std::chrono::milliseconds(c.due_ms)) << c.reports_ms.size();
    }
}

TEST(TrimSchedule, NothingDueUntilReportedAndServedClearsIt) {
    TrimSchedule s(500ms, 2s);
    EXPECT_FALSE(s.due());
    const Clock::time_point t0{};
    s.note(t0);
    s.served();
    EXPECT_FALSE(s.due());
    // A report after serving starts a new limit window.
    s.note(t0 + 5s);
    for (int i = 1; i <= 10; ++i) s.note(t0 + 5s + i * 300ms);
    EXPECT_EQ(*s.due(), t0 + 7s);
}

TEST(MemoryTrim, AReportLeadsToATrim) {
    unsigned long before = memory_trims_done();
    note_memory_churn();
    for (int i = 0; i < 100 && memory_trims_done() == before; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(memory_trims_done(), before);
}

}  // namespace
}  // namespace rz
