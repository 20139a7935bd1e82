#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub/state_heap.hpp"

namespace rz {
namespace {

TEST(SizeClassHeap, SlotsAreAlignedDistinctAndBigEnough) {
    SizeClassHeap h(4 * SizeClassHeap::kBlockSize * 28);
    std::set<uintptr_t> seen;
    for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{129}, size_t{1000}, size_t{4096}}) {
        for (int i = 0; i < 3; ++i) {
            auto* p = static_cast<char*>(h.allocate(n));
            ASSERT_NE(p, nullptr) << n;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
            EXPECT_TRUE(h.owns(p));
            EXPECT_TRUE(h.owns(p + (n ? n - 1 : 0)));
            // Writing the whole request must not reach into another slot.
            std::fill(p, p + n, static_cast<char>(n));
            EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(p)).second) << n;
        }
    }
    EXPECT_EQ(h.slots_in_use(), 21u);
    int x = 0;
    EXPECT_FALSE(h.owns(&x));
    EXPECT_EQ(h.allocate(SizeClassHeap::kMaxSize + 1), nullptr);
}

TEST(SizeClassHeap, FreedSlotsAreReusedWithinTheirClassOnly) {
    SizeClassHeap h(8 * SizeClassHeap::kBlockSize);
    void* small = h.allocate(40);
    void* large = h.allocate(3000);
    h.deallocate(small);
    h.deallocate(large);
    EXPECT_EQ(h.slots_in_use(), 0u);
    // A request of another class never gets the freed slot.
    void* other = h.allocate(3000);
    EXPECT_EQ(other, large);
    void* again = h.allocate(33);  // same class as 40 (48 bytes)
    EXPECT_EQ(again, small);
    EXPECT_EQ(h.blocks_used(), 2u);
}

TEST(SizeClassHeap, OneClassFillsItsPagesInOrder) {
    SizeClassHeap h(8 * SizeClassHeap::kBlockSize);
    std::set<uintptr_t> pages;
    for (int i = 0; i < 200; ++i) pages.insert(reinterpret_cast<uintptr_t>(h.allocate(48)) / 4096);
    // 200 slots of 48 bytes: 9,600 bytes, on three pages.
    EXPECT_EQ(pages.size(), 3u);
}

TEST(SizeClassHeap, ARegionUsedUpRefusesInsteadOfOverrunning) {
    SizeClassHeap h(2 * SizeClassHeap::kBlockSize);
    size_t got = 0;
    while (void* p = h.allocate(4096)) {
        EXPECT_TRUE(h.owns(p));
        if (++got > 100) break;
    }
    EXPECT_EQ(got, 2 * SizeClassHeap::kBlockSize / 4096);
    // Another class has no block left either.
    EXPECT_EQ(h.allocate(16), nullptr);
}

TEST(SizeClassHeap, PackingHandsOutEmptyPagesFirstAndHoldsTheHolesBack) {
    SizeClassHeap h(8 * SizeClassHeap::kBlockSize);
    // Two pages of 64-byte slots: the first keeps one slot in use, the
    // second is wholly free; freed in a jumbled order.
    std::vector<char*> slots;
    for (int i = 0; i < 2 * 64; ++i) slots.push_back(static_cast<char*>(h.allocate(64)));
    char* kept = slots[10];
    std::set<char*> empty_page, holes;
    for (int i = 0; i < 128; ++i) {
        char* p = slots[(i * 37) % 128];
        if (p == kept) continue;
        h.deallocate(p);
        (p < slots[64] ? holes : empty_page).insert(p);
    }
    void* other = h.allocate(1000);
    h.deallocate(other);  // another class's slot on a page of its own
    h.begin_packing();
    std::vector<char*> packed;
    for (int i = 0; i < 64; ++i) packed.push_back(static_cast<char*>(h.allocate(64)));
    // The wholly free page, in address order; no hole of the first page.
    EXPECT_TRUE(std::is_sorted(packed.begin(), packed.end()));
    EXPECT_EQ(std::set<char*>(packed.begin(), packed.end()), empty_page);
    // Then fresh slots, still none of the holes.
    char* fresh = static_cast<char*>(h.allocate(64));
    EXPECT_EQ(fresh, slots.back() + 64);
    EXPECT_EQ(h.allocate(1000), other);
    // A slot freed while packing is not handed out again before the end.
    h.deallocate(packed[5]);
    EXPECT_NE(h.allocate(64), packed[5]);
    h.end_packing();
    // The holes are free again, each once, and the slot freed meanwhile.
    holes.insert(packed[5]);
    std::set<char*> again;
    for (size_t i = 0; i < holes.size(); ++i) again.insert(static_cast<char*>(h.allocate(64)));
    EXPECT_EQ(again, holes);
    EXPECT_EQ(h.slots_in_use(), 1u + 64 + 2 + 1 + holes.size() - 1);
}

TEST(SizeClassHeap, CountsBytesInUseAndPagesResident) {
    SizeClassHeap h(8 * SizeClassHeap::kBlockSize);
    EXPECT_EQ(h.resident_bytes(), 0u);
    std::vector<void*> slots;
    for (int i = 0; i < 1024; ++i) slots.push_back(h.allocate(64));  // one whole block
    EXPECT_EQ(h.bytes_in_use(), 1024u * 64);
    EXPECT_EQ(h.resident_bytes(), SizeClassHeap::kBlockSize);
    void* big = h.allocate(3000);  // 3,072-byte slot: one page of a new block
    EXPECT_EQ(h.bytes_in_use(), 1024u * 64 + 3072);
    EXPECT_EQ(h.resident_bytes(), SizeClassHeap::kBlockSize + 4096);
    for (size_t i = 1; i < slots.size(); ++i) h.deallocate(slots[i]);
    h.deallocate(big);
    EXPECT_EQ(h.bytes_in_use(), 64u);
    h.release_free_pages();
    // The first page keeps its one slot; the 3,072-byte slot's page stays
    // with the bump of its block.
    EXPECT_EQ(h.resident_bytes(), 2u * 4096);
}

bool resident(const void* p) {
    unsigned char v = 0;
    auto page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(page), 4096, &v), 0);
    return v & 1;
}

// Slot sizes that fit pages evenly and ones that straddle page edges.
class SizeClassHeapRelease : public ::testing::TestWithParam<size_t> {};

TEST_P(SizeClassHeapRelease, WhollyFreePagesGoBackAndTheirSlotsComeBackOnceEach) {
    const size_t size = GetParam();
    SizeClassHeap h(64 * SizeClassHeap::kBlockSize);
    std::vector<char*> slots;
    // Enough slots to cover several pages.
    const size_t count = std::max<size_t>(60, 4 * 4096 / size + 4);
    for (size_t i = 0; i < count; ++i) {
        auto* p = static_cast<char*>(h.allocate(size));
        std::fill(p, p + size, 'a');
        slots.push_back(p);
    }
    // Keep one slot in the middle; free the rest.
    char* kept = slots[count / 2];
    std::fill(kept, kept + size, 'K');
    for (char* p : slots) {
        if (p != kept) h.deallocate(p);
    }
    size_t pages = h.release_free_pages();
    EXPECT_GT(pages, 0u);
    EXPECT_FALSE(resident(slots[0]));
    EXPECT_TRUE(resident(kept));
    EXPECT_EQ(std::count(kept, kept + size, 'K'), static_cast<long>(size));
    EXPECT_EQ(h.release_free_pages(), 0u);  // nothing new to give back

    // As many slots as were freed: all of them come from the freed ones
    // (those on pages handed back and those beside the kept one alike),
    // distinct, never the kept slot, and writing each in full disturbs no
    // other.
    const std::set<char*> before(slots.begin(), slots.end());
    const size_t blocks = h.blocks_used();
    std::vector<char*> again;
    for (size_t i = 0; i + 1 < count; ++i) {
        auto* p = static_cast<char*>(h.allocate(size));
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p, kept);
        ASSERT_TRUE(before.count(p)) << "slot " << i << " is not one of the freed ones";
        std::fill(p, p + size, static_cast<char>(i));
        again.push_back(p);
    }
    std::set<char*> distinct(again.begin(), again.end());
    EXPECT_EQ(distinct.size(), again.size());
    for (size_t i = 0; i < again.size(); ++i) {
        ASSERT_EQ(std::count(again[i], again[i] + size, static_cast<char>(i)), static_cast<long>(size)) << i;
    }
    EXPECT_EQ(std::count(kept, kept + size, 'K'), static_cast<long>(size));
    EXPECT_EQ(h.slots_in_use(), count);
    EXPECT_EQ(h.blocks_used(), blocks);
    for (char* p : again) h.deallocate(p);
    h.deallocate(kept);
    EXPECT_EQ(h.slots_in_use(), 0u);
    EXPECT_GT(h.release_free_pages(), 0u);
}

TEST_P(SizeClassHeapRelease, AFullBlockGoesBackToItsLastPage) {
    const size_t size = GetParam();
    SizeClassHeap h(8 * SizeClassHeap::kBlockSize);
    std::vector<void*> first;
    void* next = nullptr;
    // One block full, the next one begun; the end of the full block may be
    // a tail too short for a slot.
    while (h.blocks_used() < 2) {
        void* p = h.allocate(size);
        if (h.blocks_used() == 2) next = p; else first.push_back(p);
    }
    for (void* p : first) h.deallocate(p);
    EXPECT_EQ(h.release_free_pages(), SizeClassHeap::kBlockSize / 4096);
    EXPECT_EQ(h.resident_bytes(), 4096u);  // the page of the slot still in use
    h.deallocate(next);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeClassHeapRelease, ::testing::Values(16, 48, 80, 1000, 3000, 4096));

TEST(StateHeap, AScopeRoutesItsThreadsAllocationsAndFreeingNeedsNone) {
    if (!state_heap_enabled()) GTEST_SKIP() << "the sanitizers own operator new in this build";
    size_t before = state_heap_slots_in_use();
    auto outside = std::make_unique<std::string>(100, 'o');
    EXPECT_FALSE(in_state_heap(outside.get()));
    std::unique_ptr<std::string> inside;
    std::unique_ptr<std::vector<char>> huge;
    {
        StateHeapScope scope;
        inside = std::make_unique<std::string>(100, 'i');
        huge = std::make_unique<std::vector<char>>(SizeClassHeap::kMaxSize + 1);
        // Another thread is not affected by this one's scope.
        std::thread([] {
            auto other = std::make_unique<int>(1);
            EXPECT_FALSE(in_state_heap(other.get()));
        }).join();
    }
    EXPECT_TRUE(in_state_heap(inside.get()));
    EXPECT_TRUE(in_state_heap(inside->data()));
    EXPECT_FALSE(in_state_heap(huge->data()));  // too large: general allocator
    EXPECT_EQ(state_heap_slots_in_use(), before + 3);  // the string, its text, the vector
    // Freed on another thread, without a scope.
    std::thread([&] {
        inside.reset();
        huge.reset();
    }).join();
    EXPECT_EQ(state_heap_slots_in_use(), before);
}

TEST(StateHeap, AKeptCopyIsWhollyInTheStateHeapAndEqual) {
    if (!state_heap_enabled()) GTEST_SKIP() << "the sanitizers own operator new in this build";
    Json msg = {{"type", "chat"}, {"text", std::string(300, 'x')}, {"list", {1, 2, {{"k", "v"}}}}};
    Json kept = kept_copy(msg);
    EXPECT_EQ(kept, msg);
    EXPECT_TRUE(in_state_heap(kept.get_ptr<Json::object_t*>()));
    EXPECT_TRUE(in_state_heap(kept["text"].get_ptr<std::string*>()));
    EXPECT_TRUE(in_state_heap(kept["text"].get_ptr<std::string*>()->data()));
    EXPECT_TRUE(in_state_heap(kept["list"][2].get_ptr<Json::object_t*>()));
    EXPECT_FALSE(in_state_heap(msg.get_ptr<Json::object_t*>()));
}

}  // namespace
}  // namespace rz
