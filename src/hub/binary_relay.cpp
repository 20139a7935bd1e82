// PLACEHOLDER: replaced by the hub work in progress.
#include "hub/binary_relay.hpp"
namespace rz {
std::string rename_frame(std::string_view f, std::string_view) { return std::string(f); }
void relay_binary_frame(const StatePtr&, bool, const std::string&, std::string) {}
}  // namespace rz
