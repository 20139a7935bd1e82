/*
 * Hands out fixed-size slots from blocks taken with malloc, through a free list threaded through
 * the free slots themselves and guarded by one mutex. allocate carves a whole new block only when
 * the list is empty; deallocate pushes the slot back onto it; blocks are freed only by the
 * destructor.
 */
#include "server/socket_state_pool.hpp"

#include <cstdlib>
#include <new>

namespace rz {

namespace {
constexpr size_t kAlign = alignof(std::max_align_t);
}

// Rounded up to a multiple of kAlign and never smaller than a list link: with an alignment of 16,
// a slot size of 20 becomes 32.
SlotPool::SlotPool(size_t slot_size, size_t slots_per_block)
    : slot_size_((std::max(slot_size, sizeof(FreeSlot)) + kAlign - 1) / kAlign * kAlign),
      per_block_(slots_per_block == 0 ? 1 : slots_per_block) {}

SlotPool::~SlotPool() {
    for (char* b : blocks_) std::free(b);
}

void* SlotPool::allocate() {
    std::lock_guard lk(mu_);
    if (!free_) {
        // Reserved before malloc, so that push_back cannot throw and leak the new block.
        blocks_.reserve(blocks_.size() + 1);
        auto* block = static_cast<char*>(std::malloc(slot_size_ * per_block_));
        if (!block) throw std::bad_alloc();
        blocks_.push_back(block);
        // Threaded back to front, so that slots are handed out in address
        // order and the block's pages fill one after the other.
        for (size_t i = per_block_; i-- > 0;) {
            auto* s = reinterpret_cast<FreeSlot*>(block + i * slot_size_);
            s->next = free_;
            free_ = s;
        }
    }
    FreeSlot* s = free_;
    free_ = s->next;
    ++used_;
    return s;
}

void SlotPool::deallocate(void* p) noexcept {
    if (!p) return;
    std::lock_guard lk(mu_);
    auto* s = static_cast<FreeSlot*>(p);
    s->next = free_;
    free_ = s;
    --used_;
}

size_t SlotPool::in_use() const {
    std::lock_guard lk(mu_);
    return used_;
}

size_t SlotPool::blocks() const {
    std::lock_guard lk(mu_);
    return blocks_.size();
}

}  // namespace rz
