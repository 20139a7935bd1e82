// PLACEHOLDER: replaced by the hosting work in progress.
#include "hosting/hooks.hpp"
namespace rz {
void install_hosting_hooks(const StatePtr&) {}
}  // namespace rz
