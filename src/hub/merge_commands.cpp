// PLACEHOLDER: replaced by the hub work in progress.
#include "hub/merge_commands.hpp"
namespace rz {
std::optional<MergeTarget> normalize_merge_address(std::string_view) { return std::nullopt; }
void handle_merge_command(const StatePtr&, uint64_t, const Json&, const std::string&) {}
}  // namespace rz
