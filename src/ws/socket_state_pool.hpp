// Where the event loops keep their per-socket bookkeeping.
//
// Asio makes a record for each registered socket and, once the socket has
// closed, keeps it for the life of its event loop to reuse for the next
// socket: after a crowd has gone, one record per socket that was ever open
// at the same time stays resident. It cannot simply free them, as an event
// it has already picked up may still name a closed socket's record. Here
// the records live side by side in a region of their own; a loop that one
// thread at a time runs sets the records of its closed sockets aside, and
// destroys them once the loop has handled every event that could name
// them; pages whose records are all gone go back to the system.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "hub/size_class_heap.hpp"

namespace boost::asio {
class io_context;
}

namespace rz {

/// Fixed-size slots side by side in a reserved region of their own, whose
/// wholly free pages go back to the system with `release_free_pages`. In
/// sanitizer builds each slot is an allocation of its own, so that every
/// use of a record is checked. Thread-safe.
class SlotPool {
public:
    /// `slot_size` at most SizeClassHeap::kMaxSize; slots are 16-byte
    /// aligned. Past `region_bytes`, slots come from the general allocator.
    SlotPool(size_t slot_size, size_t region_bytes);
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    /// Throws std::bad_alloc when no memory can be had.
    void* allocate();
    void deallocate(void* p) noexcept;
    /// Hands back the pages on which every slot is free; how many.
    size_t release_free_pages();

    size_t in_use() const;
    /// Bytes of the region's pages in use (not handed back).
    size_t resident_bytes() const;

private:
    size_t slot_size_;
    mutable std::mutex mu_;
    SizeClassHeap heap_;
    size_t used_ = 0;
};

/// The records Asio keeps for registered sockets, in use right now (tests).
size_t socket_states_in_use();

/// Hands back the pages of socket records that are all gone (done at each
/// trim, after the loops' records set aside were reclaimed).
size_t release_socket_record_pages();

/// Called each time another `kSocketRecordsPerHook` records have been set
/// aside on a loop since its last reclaim, so that a reclaim is arranged
/// (sockets that end without anything else asking for a trim would pile
/// up). It runs under Asio's own locks: it may take only locks of its own.
inline constexpr size_t kSocketRecordsPerHook = 256;
void set_socket_records_pile_hook(void (*hook)());

/// For an event loop that one thread at a time runs: from now on, the
/// record of each of its sockets that closes is set aside instead of being
/// kept by Asio for the next socket, until `reclaim` shows that the loop can
/// no longer refer to it; then it is destroyed and its slot freed. Destroy
/// this after the loop itself (what is still set aside goes then).
class SocketRecordsSetAside {
public:
    explicit SocketRecordsSetAside(boost::asio::io_context& loop);
    ~SocketRecordsSetAside();
    SocketRecordsSetAside(const SocketRecordsSetAside&) = delete;
    SocketRecordsSetAside& operator=(const SocketRecordsSetAside&) = delete;

    /// Destroys, on the loop, the records set aside until now, once every
    /// event the loop had queued or was gathering when this was called has
    /// been handled. Returns at once, with how many are on their way;
    /// `reclaimed` counts them as they go.
    size_t reclaim();
    /// Records destroyed by `reclaim` so far.
    size_t reclaimed() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace rz
