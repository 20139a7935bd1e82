// PLACEHOLDER: replaced by the hub work in progress.
#include "hub/registry.hpp"
namespace rz {
void register_source(const StatePtr&, const std::string&, uint64_t, const std::shared_ptr<Outbox>&) {}
void release_source_owner(State&, const std::string&, const std::shared_ptr<Outbox>&) {}
Json merge_sources_message(const State&) { return Json::object(); }
Json merge_source_entry_json(const std::string&, const SourceEntry&) { return Json::object(); }
std::vector<Json> retraction_messages(const SourceEntry&) { return {}; }
std::vector<std::string> retraction_texts(const SourceEntry&) { return {}; }
std::vector<Json> remove_messages(const std::vector<std::string>&) { return {}; }
std::vector<Json> greyed_update_messages(const std::vector<std::string>&) { return {}; }
std::vector<std::string> component_roles(const SourceEntry&, const std::string&, const Json*) { return {}; }
}  // namespace rz
