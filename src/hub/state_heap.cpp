#include "hub/state_heap.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace rz {

namespace {

#if !defined(RZ_SANITIZED_NEW)

constexpr size_t kRegion = size_t{1} << 30;

// Made on first use inside `operator new` itself, so nothing here may
// allocate through it: the heap lives in static storage and is never
// destroyed (memory handed out may be freed until the very end).
std::mutex heap_mu;
alignas(SizeClassHeap) unsigned char heap_storage[sizeof(SizeClassHeap)];
SizeClassHeap* heap = nullptr;  // under heap_mu
// The region, readable without the lock by every `operator delete`.
std::atomic<const char*> region_begin{nullptr};
std::atomic<const char*> region_end{nullptr};
thread_local int scope_depth = 0;

void* heap_allocate(size_t n) noexcept {
    std::lock_guard lk(heap_mu);
    if (!heap) {
        heap = new (heap_storage) SizeClassHeap(kRegion);
        region_begin.store(heap->region_begin(), std::memory_order_relaxed);
        region_end.store(heap->region_end(), std::memory_order_relaxed);
    }
    return heap->allocate(n);
}

bool owned(const void* p) noexcept {
    auto* c = static_cast<const char*>(p);
    return c >= region_begin.load(std::memory_order_relaxed) && c < region_end.load(std::memory_order_relaxed);
}

void heap_free(void* p) noexcept {
    std::lock_guard lk(heap_mu);
    heap->deallocate(p);
}

void* general_new(size_t n) {
    if (n == 0) n = 1;
    for (;;) {
        if (void* p = std::malloc(n)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

#endif

}  // namespace

#if !defined(RZ_SANITIZED_NEW)

StateHeapScope::StateHeapScope() noexcept { ++scope_depth; }
StateHeapScope::~StateHeapScope() { --scope_depth; }
bool in_state_heap(const void* p) noexcept { return p && owned(p); }
bool state_heap_enabled() noexcept { return true; }
size_t state_heap_slots_in_use() noexcept {
    std::lock_guard lk(heap_mu);
    return heap ? heap->slots_in_use() : 0;
}
size_t release_state_heap_pages() noexcept {
    std::lock_guard lk(heap_mu);
    return heap ? heap->release_free_pages() : 0;
}
size_t state_heap_resident_bytes() noexcept {
    std::lock_guard lk(heap_mu);
    return heap ? heap->resident_bytes() : 0;
}
bool state_heap_scattered() noexcept {
    std::lock_guard lk(heap_mu);
    if (!heap) return false;
    size_t resident = heap->resident_bytes();
    size_t used = heap->bytes_in_use();
    // Worth a copy once a quarter of a megabyte or more would come back.
    return used * 2 < resident && resident - used >= 256 * 1024;
}
StateHeapPacking::StateHeapPacking() noexcept {
    ++scope_depth;
    std::lock_guard lk(heap_mu);
    if (heap) heap->begin_packing();
}
StateHeapPacking::~StateHeapPacking() {
    --scope_depth;
    std::lock_guard lk(heap_mu);
    if (heap) heap->end_packing();
}

#else

StateHeapScope::StateHeapScope() noexcept {}
StateHeapScope::~StateHeapScope() {}
bool in_state_heap(const void*) noexcept { return false; }
bool state_heap_enabled() noexcept { return false; }
size_t state_heap_slots_in_use() noexcept { return 0; }
size_t release_state_heap_pages() noexcept { return 0; }
size_t state_heap_resident_bytes() noexcept { return 0; }
bool state_heap_scattered() noexcept { return false; }
StateHeapPacking::StateHeapPacking() noexcept {}
StateHeapPacking::~StateHeapPacking() {}

#endif

Json kept_copy(const Json& value) {
    StateHeapScope scope;
    return Json(value);
}

}  // namespace rz

#if !defined(RZ_SANITIZED_NEW)

// The process's `operator new`: the general allocator, or the state heap
// inside a scope. Over-aligned forms are left to the standard library.
namespace {
void* rz_new(std::size_t n) {
    if (rz::scope_depth > 0 && n <= rz::SizeClassHeap::kMaxSize) {
        if (void* p = rz::heap_allocate(n)) return p;
    }
    return rz::general_new(n);
}
void rz_delete(void* p) noexcept {
    if (!p) return;
    if (rz::owned(p)) {
        rz::heap_free(p);
    } else {
        std::free(p);
    }
}
}  // namespace

void* operator new(std::size_t n) { return rz_new(n); }
void* operator new[](std::size_t n) { return rz_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return rz_new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return rz_new(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { rz_delete(p); }
void operator delete[](void* p) noexcept { rz_delete(p); }
void operator delete(void* p, std::size_t) noexcept { rz_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { rz_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { rz_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { rz_delete(p); }

#endif
