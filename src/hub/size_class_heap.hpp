// Size-classed slots in one reserved region, whose wholly free pages can
// be handed back to the system: the allocator under the state heap and
// under the event loops' socket records.
#pragma once

#include <cstddef>
#include <cstdint>

// Builds where a sanitizer owns the allocator: memory that should be
// checked is taken from it rather than from a region of our own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RZ_SANITIZED_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RZ_SANITIZED_NEW 1
#endif
#endif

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
    static bool is_free_bit(const uint64_t* bits, size_t block, size_t i) noexcept {
        return (bits[block * kBitWords + i / 64] >> (i % 64)) & 1;
    }
    /// Whether slots `first`..`last` of `block` are all free, by `bits`.
    bool slots_free(const uint64_t* bits, size_t block, size_t first, size_t last) const noexcept;
    /// Makes the slots of one block with released pages free again.
    bool revive_block(int c) noexcept;
    /// Whether the slot at `offset` in `block` lies partly on a page handed
    /// back (such a slot is free, and off the free lists until revived).
    bool on_released_page(size_t block, size_t offset, size_t slot) const noexcept {
        return touches(released_[block], offset, slot);
    }
    /// Whether the slot at `offset` lies partly on one of `pages` (a bit
    /// per page of its block).
    static bool touches(uint16_t pages, size_t offset, size_t slot) noexcept;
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

}  // namespace rz
