// PLACEHOLDER: replaced by the hub work in progress.
#include "hub/canvas.hpp"
namespace rz {
Json remap_diff(const Json&, const IdMap&) { return Json::object(); }
Json remap_record(const Json& r, const IdMap&) { return r; }
std::string after_colon(std::string_view id) { return std::string(id); }
void handle_viewer_draw(const StatePtr&, uint64_t, const Json&) {}
}  // namespace rz
