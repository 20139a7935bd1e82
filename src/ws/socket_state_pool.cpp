/*
 * Hands out fixed-size slots from the region heap, or from malloc once the heap has none. Every
 * slot given out is counted under one mutex, so in_use covers both sources.
 */
#include "ws/socket_state_pool.hpp"

#include <cstdlib>
#include <new>

namespace rz {

SlotPool::SlotPool(size_t slot_size, size_t region_bytes) : slot_size_(slot_size), heap_(region_bytes) {}

void* SlotPool::allocate() {
#if defined(RZ_SANITIZED_NEW)
    void* p = ::operator new(slot_size_);
#else
    {
        std::lock_guard lk(mu_);
        if (void* p = heap_.allocate(slot_size_)) {
            ++used_;
            return p;
        }
    }
    void* p = std::malloc(slot_size_);
    if (!p) throw std::bad_alloc();
#endif
    std::lock_guard lk(mu_);
    ++used_;
    return p;
}

void SlotPool::deallocate(void* p) noexcept {
    if (!p) return;
    std::lock_guard lk(mu_);
    --used_;
#if defined(RZ_SANITIZED_NEW)
    ::operator delete(p);
#else
    // owns tells which source a slot came from, so each one goes back where it was taken.
    if (heap_.owns(p)) {
        heap_.deallocate(p);
    } else {
        std::free(p);
    }
#endif
}

// Only the region's pages are returned; slots from malloc are not touched here.
size_t SlotPool::release_free_pages() {
    std::lock_guard lk(mu_);
    return heap_.release_free_pages();
}

size_t SlotPool::in_use() const {
    std::lock_guard lk(mu_);
    return used_;
}

size_t SlotPool::resident_bytes() const {
    std::lock_guard lk(mu_);
    return heap_.resident_bytes();
}

}  // namespace rz
