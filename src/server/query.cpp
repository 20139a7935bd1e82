// PLACEHOLDER: replaced by the front-door work in progress.
#include "server/http_types.hpp"
namespace rz {
std::map<std::string, std::string> parse_query(std::string_view) { return {}; }
}  // namespace rz
