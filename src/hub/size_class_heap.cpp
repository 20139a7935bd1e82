#include "hub/size_class_heap.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace rz {

namespace {

constexpr size_t kSlotSizes[] = {
    16,   32,   48,   64,   80,   96,   112,  128,   // step 16
    160,  192,  224,  256,                           // step 32
    320,  384,  448,  512,                           // step 64
    640,  768,  896,  1024,                          // step 128
    1280, 1536, 1792, 2048,                          // step 256
    2560, 3072, 3584, 4096,                          // step 512
};

void* map_pages(size_t n) noexcept {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

int SizeClassHeap::class_of(size_t n) noexcept {
    if (n <= 128) return n == 0 ? 0 : static_cast<int>((n + 15) / 16) - 1;
    int c = 8;
    while (kSlotSizes[c] < n) ++c;
    return c;
}

SizeClassHeap::SizeClassHeap(size_t region_bytes) {
    static_assert(sizeof(kSlotSizes) / sizeof(kSlotSizes[0]) == kClasses);
    size_t blocks = region_bytes / kBlockSize;
    if (blocks == 0) return;
    auto* base = static_cast<char*>(map_pages(blocks * kBlockSize));
    auto* classes = static_cast<unsigned char*>(map_pages(blocks));
    auto* released = static_cast<uint16_t*>(map_pages(blocks * sizeof(uint16_t)));
    if (!base || !classes || !released) {
        if (base) ::munmap(base, blocks * kBlockSize);
        if (classes) ::munmap(classes, blocks);
        if (released) ::munmap(released, blocks * sizeof(uint16_t));
        return;
    }
    base_ = base;
    size_ = blocks * kBlockSize;
    block_class_ = classes;
    released_ = released;
}

SizeClassHeap::~SizeClassHeap() {
    if (!base_) return;
    ::munmap(base_, size_);
    ::munmap(block_class_, size_ / kBlockSize);
    ::munmap(released_, size_ / kBlockSize * sizeof(uint16_t));
}

size_t SizeClassHeap::slots_started(size_t block) const noexcept {
    int c = block_class_[block];
    size_t slot = kSlotSizes[c];
    const char* start = base_ + block * kBlockSize;
    if (bump_[c] >= start && bump_[c] < start + kBlockSize) return static_cast<size_t>(bump_[c] - start) / slot;
    return kBlockSize / slot;
}

bool SizeClassHeap::touches(uint16_t pages, size_t offset, size_t slot) noexcept {
    for (size_t p = offset / kPage; p <= (offset + slot - 1) / kPage; ++p) {
        if (pages & (1u << p)) return true;
    }
    return false;
}

uint64_t* SizeClassHeap::free_slot_bits() const noexcept {
    // Taken from the system allocator directly, as this may run inside
    // `operator new`'s own lock.
    auto* bits = static_cast<uint64_t*>(std::calloc(next_block_ * kBitWords, sizeof(uint64_t)));
    if (!bits) return nullptr;
    for (int c = 0; c < kClasses; ++c) {
        size_t slot = kSlotSizes[c];
        for (FreeSlot* f = free_[c]; f; f = f->next) {
            size_t off = static_cast<size_t>(reinterpret_cast<char*>(f) - base_);
            size_t i = (off % kBlockSize) / slot;
            bits[off / kBlockSize * kBitWords + i / 64] |= uint64_t{1} << (i % 64);
        }
    }
    return bits;
}

bool SizeClassHeap::slots_free(const uint64_t* bits, size_t block, size_t first, size_t last) const noexcept {
    // A slot that reaches onto a page handed back before is free too,
    // though off the lists until its block is revived.
    const size_t slot = kSlotSizes[block_class_[block]];
    for (size_t i = first; i <= last; ++i) {
        if (!is_free_bit(bits, block, i) && !on_released_page(block, i * slot, slot)) return false;
    }
    return true;
}

size_t SizeClassHeap::resident_bytes() const noexcept {
    size_t pages = 0;
    for (size_t b = 0; b < next_block_; ++b) {
        size_t used = slots_started(b) * kSlotSizes[block_class_[b]];
        pages += (used + kPage - 1) / kPage - static_cast<size_t>(std::popcount(released_[b]));
    }
    return pages * kPage;
}

void SizeClassHeap::begin_packing() noexcept {
    if (!base_ || next_block_ == 0) return;
    end_packing();
    uint64_t* bits = free_slot_bits();
    if (!bits) return;
    packing_ = true;
    for (int c = 0; c < kClasses; ++c) free_[c] = nullptr;
    // Pushed from the highest address down: each list then runs upwards.
    for (size_t b = next_block_; b-- > 0;) {
        const int c = block_class_[b];
        const size_t slot = kSlotSizes[c];
        const size_t started = slots_started(b);
        char* start = base_ + b * kBlockSize;
        // Pages on which no slot is in use.
        uint16_t empty = released_[b];
        for (size_t p = 0; p < kPagesPerBlock; ++p) {
            size_t first = p * kPage / slot;
            if (first >= started) break;
            size_t last = std::min(((p + 1) * kPage - 1) / slot, started - 1);
            if (slots_free(bits, b, first, last)) empty = static_cast<uint16_t>(empty | (1u << p));
        }
        for (size_t i = started; i-- > 0;) {
            if (!is_free_bit(bits, b, i)) continue;
            auto* f = reinterpret_cast<FreeSlot*>(start + i * slot);
            const bool on_empty = !touches(static_cast<uint16_t>(~empty), i * slot, slot);
            FreeSlot** list = on_empty ? &free_[c] : &held_[c];
            if (!on_empty && !held_[c]) held_tail_[c] = f;
            f->next = *list;
            *list = f;
        }
    }
    std::free(bits);
}

void SizeClassHeap::end_packing() noexcept {
    packing_ = false;
    for (int c = 0; c < kClasses; ++c) {
        if (!held_[c]) continue;
        held_tail_[c]->next = free_[c];
        free_[c] = held_[c];
        held_[c] = held_tail_[c] = nullptr;
    }
}

size_t SizeClassHeap::release_free_pages() noexcept {
    if (!base_ || next_block_ == 0) return 0;
    uint64_t* bits = free_slot_bits();
    if (!bits) return 0;
    // Which pages of each block go back this time.
    auto* fresh = static_cast<uint16_t*>(std::calloc(next_block_, sizeof(uint16_t)));
    if (!fresh) {
        std::free(bits);
        return 0;
    }
    size_t pages = 0;
    for (size_t b = 0; b < next_block_; ++b) {
        int c = block_class_[b];
        size_t slot = kSlotSizes[c];
        size_t started = slots_started(b);
        const char* start = base_ + b * kBlockSize;
        const bool bumping = bump_[c] >= start && bump_[c] < bump_end_[c] && bump_[c] < start + kBlockSize;
        for (size_t p = 0; p < kPagesPerBlock; ++p) {
            if (released_[b] & (1u << p)) continue;
            size_t first = p * kPage / slot;
            size_t last = ((p + 1) * kPage - 1) / slot;
            // Every slot on the page handed out once and free now; a page
            // that still has slots to come from the bump stays. (A full
            // block's last page ends in a tail too short for a slot.)
            if (last >= started) {
                if (bumping || first >= started) continue;
                last = started - 1;
            }
            if (!slots_free(bits, b, first, last)) continue;
            fresh[b] = static_cast<uint16_t>(fresh[b] | (1u << p));
            ++pages;
        }
        if (fresh[b]) {
            if (released_[b] == 0) ++dormant_blocks_[c];
            released_[b] = static_cast<uint16_t>(released_[b] | fresh[b]);
        }
    }
    std::free(bits);
    if (pages > 0) {
        // Slots on pages handed back leave the free lists until revived.
        // The lists run through the free slots themselves: they are
        // unlinked before any page is emptied under them.
        for (int c = 0; c < kClasses; ++c) {
            size_t slot = kSlotSizes[c];
            FreeSlot** link = &free_[c];
            while (FreeSlot* f = *link) {
                size_t off = static_cast<size_t>(reinterpret_cast<char*>(f) - base_);
                if (on_released_page(off / kBlockSize, off % kBlockSize, slot)) {
                    *link = f->next;
                } else {
                    link = &f->next;
                }
            }
        }
        for (size_t b = 0; b < next_block_; ++b) {
            for (size_t p = 0; p < kPagesPerBlock; ++p) {
                if (fresh[b] & (1u << p)) ::madvise(base_ + b * kBlockSize + p * kPage, kPage, MADV_DONTNEED);
            }
        }
    }
    std::free(fresh);
    return pages;
}

bool SizeClassHeap::revive_block(int c) noexcept {
    if (dormant_blocks_[c] == 0) return false;
    size_t slot = kSlotSizes[c];
    for (size_t b = 0; b < next_block_; ++b) {
        if (block_class_[b] != c || released_[b] == 0) continue;
        // Every slot touching a page handed back is free (that is why the
        // page went); back on the list, each exactly once.
        size_t started = slots_started(b);
        char* start = base_ + b * kBlockSize;
        for (size_t i = started; i-- > 0;) {
            size_t in = i * slot;
            if (!on_released_page(b, in, slot)) continue;
            auto* f = reinterpret_cast<FreeSlot*>(start + in);
            f->next = free_[c];
            free_[c] = f;
        }
        released_[b] = 0;
        --dormant_blocks_[c];
        return true;
    }
    return false;
}

void* SizeClassHeap::allocate(size_t n) noexcept {
    if (n > kMaxSize || !base_) return nullptr;
    int c = class_of(n);
    if (!free_[c] && dormant_blocks_[c] > 0) revive_block(c);
    if (FreeSlot* s = free_[c]) {
        free_[c] = s->next;
        ++in_use_;
        bytes_in_use_ += kSlotSizes[c];
        return s;
    }
    size_t slot = kSlotSizes[c];
    if (bump_[c] == bump_end_[c]) {
        // A fresh block for this class; slots are handed out in address
        // order, so the block's pages fill one after the other.
        if ((next_block_ + 1) * kBlockSize > size_) return nullptr;
        block_class_[next_block_] = static_cast<unsigned char>(c);
        bump_[c] = base_ + next_block_ * kBlockSize;
        bump_end_[c] = bump_[c] + (kBlockSize / slot) * slot;
        ++next_block_;
    }
    void* p = bump_[c];
    bump_[c] += slot;
    ++in_use_;
    bytes_in_use_ += slot;
    return p;
}

void SizeClassHeap::deallocate(void* p) noexcept {
    if (!owns(p)) return;
    size_t block = static_cast<size_t>(static_cast<char*>(p) - base_) / kBlockSize;
    int c = block_class_[block];
    auto* s = static_cast<FreeSlot*>(p);
    // While packing, what is freed waits with the holes: handed out now,
    // it would put copies back among the pages being emptied.
    FreeSlot** list = packing_ ? &held_[c] : &free_[c];
    if (packing_ && !held_[c]) held_tail_[c] = s;
    s->next = *list;
    *list = s;
    --in_use_;
    bytes_in_use_ -= kSlotSizes[c];
}

}  // namespace rz
