// "merge_add", "merge_auth", "merge_remove", "merge_offset".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/state.hpp"

namespace rz {

/// Most peer links that run at a time; a join past that is dropped.
inline constexpr size_t kMaxPeerLinks = 32;
/// Most merge joins (a probe or a login) under way at a time, one per peer;
/// a "merge_add" or "merge_auth" past that is dropped.
inline constexpr size_t kMaxMergeJoins = 8;

struct MergeTarget {
    std::string url;       // ws:// or wss:// URL ending in /ws
    std::string peer_key;  // host and port
};

/// Turns a typed address (already trimmed) into the URL and the peer key.
std::optional<MergeTarget> normalize_merge_address(std::string_view text);

/// Gives back the place a join for `peer_key` held, once its probe or login
/// is over. Caller holds the lock.
void end_merge_join(State& st, const std::string& peer_key);

void handle_merge_command(const StatePtr& sp, uint64_t sender, const Json& msg,
                          const std::string& type);

}  // namespace rz
