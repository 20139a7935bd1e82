#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "hub/sparse_maps.hpp"

namespace rz {
namespace {

// A crowd of 5,000 leaves one by one: the index follows it down, the
// remaining entries stay findable, and rebuilding happens only a few times.
TEST(SparseMaps, AnIndexFollowsItsContentsDownAfterACrowd) {
    std::unordered_map<uint64_t, std::string> m;
    for (uint64_t i = 0; i < 5000; ++i) m.emplace(i, std::to_string(i));
    const size_t crowd_buckets = m.bucket_count();
    ASSERT_GE(crowd_buckets, 5000u);
    int rebuilt = 0;
    for (uint64_t i = 0; i < 4990; ++i) {
        size_t before = m.bucket_count();
        m.erase(i);
        shrink_when_sparse(m);
        if (m.bucket_count() != before) ++rebuilt;
    }
    EXPECT_LE(m.bucket_count(), 64u * 2);
    EXPECT_LE(rebuilt, 5);
    ASSERT_EQ(m.size(), 10u);
    for (uint64_t i = 4990; i < 5000; ++i) EXPECT_EQ(m.at(i), std::to_string(i));
}

TEST(SparseMaps, SmallOrWellFilledMapsAreLeftAlone) {
    struct Case {
        size_t fill;
        size_t keep;
        bool shrinks;
    };
    const Case cases[] = {
        {40, 1, false},     // small index: not worth touching
        {1000, 600, false},  // still well filled
        {1000, 20, true},
    };
    for (const Case& c : cases) {
        std::unordered_set<int> s;
        for (size_t i = 0; i < c.fill; ++i) s.insert(static_cast<int>(i));
        for (size_t i = c.keep; i < c.fill; ++i) s.erase(static_cast<int>(i));
        size_t before = s.bucket_count();
        shrink_when_sparse(s);
        EXPECT_EQ(s.bucket_count() < before, c.shrinks) << c.fill << " " << c.keep;
        EXPECT_EQ(s.size(), c.keep);
    }
}

}  // namespace
}  // namespace rz
