/*
 * Defines State's special members here, where Ledger is complete for its unique_ptr, and wraps a
 * State in the shared allocation.
 */
#include "hub/state.hpp"

#include "hub/ledger.hpp"

namespace rz {

State::State() = default;
State::~State() = default;
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;

StatePtr make_shared_state(State st) {
    auto sp = std::make_shared<Shared>();
    // The mutex and hooks keep their defaults; only the state is moved in.
    sp->st = std::move(st);
    return sp;
}

}  // namespace rz
