// PLACEHOLDER: replaced by the hub work in progress.
#include "hub/presence.hpp"
namespace rz {
Json welcome_message(const State&, const SessionInfo&) { return Json::object(); }
Json presence_entry(const SessionInfo&) { return Json::object(); }
Json presence_message(const State&) { return Json::object(); }
std::vector<std::string> initial_sync_messages(const State&, const SessionInfo&) { return {}; }
std::pair<std::string, std::string> viewer_identity(const Json*) { return {"?", "#888"}; }
std::optional<std::string> client_role(const State&, uint64_t) { return std::nullopt; }
}  // namespace rz
