// Memory for what the canvas keeps, apart from the traffic that passes
// through it.
//
// The canvas keeps some of what passes through it for good (chat history,
// panels, their latest states, drawings), a few small pieces per message.
// Taken from the general allocator while thousands of connections come and
// go, each piece lands in a page among the connections' own memory, and
// once the crowd has gone every such page stays resident for a few bytes
// of canvas. Copied into the state heap instead, they sit side by side.
//
// A `StateHeapScope` routes the allocations its thread makes while it lives
// into the state heap; freeing needs no scope (any thread, any time). Only
// what is kept is made under a scope. Pages whose slots are all free again
// (drawings removed, say) go back to the system at the next trim.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hub/json.hpp"

namespace rz {

/// Size-classed slots carved from 64 KB blocks of one reserved region.
/// Not thread-safe by itself; the state heap puts a lock around it.
class SizeClassHeap {
public:
    static constexpr size_t kBlockSize = 64 * 1024;
    static constexpr size_t kMaxSize = 4096;  // larger requests are refused

    /// Reserves `region_bytes` of address space (rounded to blocks); pages
    /// are used only once slots on them are handed out.
    explicit SizeClassHeap(size_t region_bytes);
    SizeClassHeap(const SizeClassHeap&) = delete;
    SizeClassHeap& operator=(const SizeClassHeap&) = delete;
    ~SizeClassHeap();

    /// A slot for `n` bytes (16-byte aligned), or nullptr when `n` is too
    /// large or the region is used up.
    void* allocate(size_t n) noexcept;
    /// Gives back a slot of this heap.
    void deallocate(void* p) noexcept;
    /// Hands every page whose slots are all free back to the system (the
    /// region stays reserved; a page is used again when its class runs out
    /// of slots). Returns the number of pages handed back.
    size_t release_free_pages() noexcept;
    /// Until `end_packing`, slots come only from pages with nothing in use
    /// on them, lowest address first, then from pages not used yet: what is
    /// copied in the meantime lands packed on pages of its own, away from
    /// the pages it is copied from. Free slots among slots in use, and
    /// slots freed meanwhile, are held back.
    void begin_packing() noexcept;
    /// Gives the held-back slots back to the free lists.
    void end_packing() noexcept;
    bool owns(const void* p) const noexcept {
        return p >= base_ && p < static_cast<const void*>(base_ + size_);
    }

    const char* region_begin() const noexcept { return base_; }
    const char* region_end() const noexcept { return base_ + size_; }
    size_t slots_in_use() const noexcept { return in_use_; }
    /// Bytes of the slots handed out.
    size_t bytes_in_use() const noexcept { return bytes_in_use_; }
    /// Bytes of the pages that slots were handed out on and that were not
    /// handed back since.
    size_t resident_bytes() const noexcept;
    size_t blocks_used() const noexcept { return next_block_; }

private:
    static constexpr int kClasses = 28;
    static constexpr size_t kPage = 4096;
    static constexpr size_t kPagesPerBlock = kBlockSize / kPage;
    static int class_of(size_t n) noexcept;
    /// Slots of a block that are handed out or free (below the bump).
    size_t slots_started(size_t block) const noexcept;
    /// One bit per slot of every block started, set for the slots on the
    /// free lists (from calloc; the caller frees it), or nullptr.
    uint64_t* free_slot_bits() const noexcept;
    static constexpr size_t kBitWords = kBlockSize / 16 / 64;  // per block
    /// Makes the slots of one block with released pages free again.
    bool revive_block(int c) noexcept;
    /// Whether the slot at `offset` in `block` lies partly on a page handed
    /// back (such a slot is free, and off the free lists until revived).
    bool on_released_page(size_t block, size_t offset, size_t slot) const noexcept;
    struct FreeSlot {
        FreeSlot* next;
    };
    char* base_ = nullptr;
    size_t size_ = 0;
    size_t next_block_ = 0;
    unsigned char* block_class_ = nullptr;  // per block: its class
    uint16_t* released_ = nullptr;          // per block: pages handed back
    size_t dormant_blocks_[kClasses] = {};  // blocks with pages handed back
    FreeSlot* free_[kClasses] = {};
    FreeSlot* held_[kClasses] = {};       // while packing: holes among slots in use
    FreeSlot* held_tail_[kClasses] = {};
    bool packing_ = false;
    char* bump_[kClasses] = {};
    char* bump_end_[kClasses] = {};
    size_t in_use_ = 0;
    size_t bytes_in_use_ = 0;
};

/// While alive, `operator new` on this thread takes memory from the state
/// heap (where it can: small requests, room left). Nests.
class StateHeapScope {
public:
    StateHeapScope() noexcept;
    ~StateHeapScope();
    StateHeapScope(const StateHeapScope&) = delete;
    StateHeapScope& operator=(const StateHeapScope&) = delete;
};

/// A deep copy of `value` made in the state heap.
Json kept_copy(const Json& value);

/// True when `p` came from the state heap.
bool in_state_heap(const void* p) noexcept;

/// Slots of the state heap in use right now.
size_t state_heap_slots_in_use() noexcept;

/// Bytes of the state heap's pages in use (see SizeClassHeap::resident_bytes).
size_t state_heap_resident_bytes() noexcept;

/// Hands the state heap's wholly free pages back (done before each trim).
size_t release_state_heap_pages() noexcept;

/// True when the state heap's resident pages hold much more than what is
/// in use on them: what is kept lies scattered among the slots of what was
/// removed, and copying it afresh would let most of those pages go.
bool state_heap_scattered() noexcept;

/// A `StateHeapScope` during which the state heap hands out slots only from
/// pages with nothing in use on them (see SizeClassHeap::begin_packing), so
/// that copies of everything kept land packed. One at a time.
class StateHeapPacking {
public:
    StateHeapPacking() noexcept;
    ~StateHeapPacking();
    StateHeapPacking(const StateHeapPacking&) = delete;
    StateHeapPacking& operator=(const StateHeapPacking&) = delete;
};

/// False in builds where the sanitizers own `operator new`: scopes then do
/// nothing and everything comes from the general allocator.
bool state_heap_enabled() noexcept;

}  // namespace rz
