// PLACEHOLDER: replaced by the hub work in progress.
#include "hub/source_dispatch.hpp"
namespace rz {
void handle_source_message(const StatePtr&, const std::string&, uint64_t, Json) {}
std::string qualify_id(const State&, std::string_view, std::string_view ref) { return std::string(ref); }
Json prefix_shape_ids(const Json& l, std::string_view) { return l; }
Json prefix_shape_refs(const Json& l, std::string_view) { return l; }
}  // namespace rz
