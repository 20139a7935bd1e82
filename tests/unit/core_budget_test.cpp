#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/byte_budget.hpp"

namespace rz {
namespace {

TEST(ByteBudget, SharesAreTakenGrownAndGivenBack) {
    ByteBudget budget(100);
    auto a = budget.take(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.take(41));
    auto b = budget.take(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_TRUE(budget.take(0));  // nothing left, but nothing asked
    a.reset();
    EXPECT_EQ(budget.held(), 40u);

    // Growing takes only the difference; a refused growth changes nothing.
    EXPECT_TRUE(b->grow_to(90));
    EXPECT_TRUE(b->grow_to(10));  // smaller: already that large
    EXPECT_EQ(b->bytes(), 90u);
    EXPECT_FALSE(b->grow_to(101));
    EXPECT_EQ(b->bytes(), 90u);
    EXPECT_EQ(budget.held(), 90u);

    // A share may outlive its budget.
    ByteBudget* gone = new ByteBudget(10);
    auto late = gone->take(10);
    delete gone;
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->grow_to(10));
    late.reset();
}

TEST(ByteBudget, ConcurrentHoldersNeverPassTheLimit) {
    ByteBudget budget(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&budget] {
            for (int i = 0; i < 20000; ++i) {
                auto s = budget.take(100);
                if (s && s->grow_to(150)) {
                    EXPECT_LE(budget.held(), 1000u);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace rz
