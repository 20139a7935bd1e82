// PLACEHOLDER: replaced by the hub work in progress.
#include "hub/components.hpp"
namespace rz {
void handle_component_message(const StatePtr&, uint64_t, const Json&, const std::string&, const std::string&) {}
void handle_response(const StatePtr&, const Json&) {}
}  // namespace rz
