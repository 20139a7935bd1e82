#include "hub/kept_state.hpp"

#include <mutex>

#include "hub/state_heap.hpp"

namespace rz {

namespace {

template <typename T>
void repack(Shared& shared, T State::*field) {
    T old;
    {
        std::lock_guard lk(shared.mu);
        T fresh(shared.st.*field);
        old.swap(shared.st.*field);
        (shared.st.*field).swap(fresh);
    }
    // The old copy is freed outside the lock.
}

}  // namespace

void compact_kept_state(Shared& shared) {
    // The copies are made on pages where nothing is in use, so that once
    // the old ones go, their pages empty completely.
    StateHeapPacking packing;
    repack(shared, &State::chat_history);
    repack(shared, &State::canvas);
    repack(shared, &State::source_registry);
    repack(shared, &State::source_labels);
    repack(shared, &State::login_sessions);
    repack(shared, &State::view);
}

}  // namespace rz
