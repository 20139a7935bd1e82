// The source registry: one SourceEntry per label, surviving disconnects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/state.hpp"

namespace rz {

/// Hands the entry of `label` (made when new) to the connection whose queue
/// is `outbox`: what the previous owner put up is retracted from the
/// viewers, and the entry starts from nothing. Caller holds the lock.
void register_source(State& st, const std::string& label, const std::shared_ptr<Outbox>& outbox);
/// The entry of `label` goes offline, if `outbox` still owns it: its panels
/// are greyed out. Caller holds the lock.
void release_source_owner(State& st, const std::string& label,
                          const std::shared_ptr<Outbox>& outbox);
/// Takes the entry of `label` (if any) and its sid out: its panels are
/// retracted from the viewers, who then get the new list of merged
/// sources. Caller holds the lock.
void remove_source_entry(State& st, const std::string& label);
Json merge_sources_message(const State& st);
Json merge_source_entry_json(const std::string& label, const SourceEntry& e);
std::vector<Json> retraction_messages(const SourceEntry& e);
std::vector<std::string> retraction_texts(const SourceEntry& e);
std::vector<Json> remove_messages(const std::vector<std::string>& ids);
std::vector<Json> greyed_update_messages(const std::vector<std::string>& ids);
/// String elements of a message's "roles" array (none when it has no such
/// array).
std::vector<std::string> message_roles(const Json& msg);
/// Whether a connection with `role` may see or operate something limited to
/// `roles`: no roles admit everybody, otherwise the role must be one of them.
bool role_allows(const std::vector<std::string>& roles, const std::optional<std::string>& role);
/// String elements of the "roles" array of `msg`, or of the stored
/// registration under `id` when `msg` is null.
std::vector<std::string> component_roles(const SourceEntry& e, const std::string& id,
                                         const Json* msg = nullptr);

}  // namespace rz
