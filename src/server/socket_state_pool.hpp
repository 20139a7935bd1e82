// Where the event loops keep their per-socket bookkeeping.
//
// Asio keeps the record it makes for each registered socket for the life of
// its event loop and reuses it for the next socket. Left to the general
// allocator, records made while a crowd connects land wherever there was
// room at that moment, and after the crowd has gone each one keeps a page
// of the heap resident. Here they are packed side by side in blocks of
// their own instead.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace rz {

/// Fixed-size slots carved from large blocks; freed slots are reused, and
/// the blocks are kept for the life of the pool.
class SlotPool {
public:
    SlotPool(size_t slot_size, size_t slots_per_block);
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;
    ~SlotPool();

    /// A slot of `slot_size` bytes, aligned for any fundamental type.
    /// Throws std::bad_alloc when no block can be had.
    void* allocate();
    void deallocate(void* p) noexcept;

    size_t in_use() const;
    size_t blocks() const;

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    size_t slot_size_;
    size_t per_block_;
    mutable std::mutex mu_;
    FreeSlot* free_ = nullptr;
    std::vector<char*> blocks_;
    size_t used_ = 0;
};

/// The records Asio keeps for registered sockets, in use right now (tests).
size_t socket_states_in_use();

}  // namespace rz
