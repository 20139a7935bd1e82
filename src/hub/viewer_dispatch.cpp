// PLACEHOLDER: replaced by the hub work in progress.
#include "hub/viewer_dispatch.hpp"
namespace rz {
void handle_client_message(const StatePtr&, uint64_t, Json) {}
}  // namespace rz
