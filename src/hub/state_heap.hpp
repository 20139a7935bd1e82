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

#include "core/json.hpp"
#include "hub/size_class_heap.hpp"

namespace rz {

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
