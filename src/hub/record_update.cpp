// PLACEHOLDER: replaced by the hub work in progress.
#include "hub/record_update.hpp"
namespace rz {
void apply_update(SourceEntry&, const std::string&, Json) {}
void offset_xy(Json&, double, double) {}
}  // namespace rz
