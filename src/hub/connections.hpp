// A connection joining and leaving State: what its session, a peer link and
// the tests all do the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/conn_identity.hpp"
#include "hub/state.hpp"

namespace rz {

/// Who joins (its identity, whose kind says what it is) and its queue.
struct Joining {
    ConnIdentity identity;
    /// Opened here by another daemon's link ("proxy"). A peer link is always
    /// one.
    bool relay = false;
    /// The login session it was opened with; empty when none.
    std::string login_token;
    std::shared_ptr<Outbox> outbox;
};

/// The close that ends a connection whose login session has ended.
inline constexpr uint16_t kLoggedOutCode = 1008;
inline constexpr std::string_view kLoggedOutReason = "logged out";

/// Enters a connection in one section; the caller holds the lock. A session
/// (viewer or source) is queued its welcome, joins the presence list (and
/// gets it, when the broadcast waits), is queued the chat history and then
/// its initial sync; a source or a peer link takes over the entry of its
/// label first, which retracts what the previous owner put up. When the
/// login session named has ended meanwhile, nothing joins: the connection is
/// queued its close (kLoggedOutCode) and false returned.
bool join_connection(State& st, const Joining& j);

/// Takes a connection out: its record, its subscriptions, the requests it
/// sent that were not answered yet (a reply would have nowhere to go), its
/// presence entry (the change goes out as presence_changed decides), and the
/// source entry it owned, which goes offline. Caller holds the lock.
void leave_connection(State& st, uint64_t conn_id);

/// Ends the login session under `token` and queues the close (kLoggedOutCode)
/// on every connection opened with it; false when there was no such session.
/// Caller holds the lock.
bool log_out(State& st, const std::string& token);

/// The record of `conn_id`, or null when it is not connected.
ConnectionRecord* find_connection(State& st, uint64_t conn_id);
const ConnectionRecord* find_connection(const State& st, uint64_t conn_id);

/// Follows a panel; past kMaxSubscriptions further ones are ignored, and so
/// is an id longer than kMaxSubscriptionIdBytes.
void subscribe(State& st, uint64_t conn_id, const std::string& panel);
void unsubscribe(State& st, uint64_t conn_id, const std::string& panel);
/// Panels one connection may follow at a time.
inline constexpr size_t kMaxSubscriptions = 1024;
/// Longest panel id a connection may follow (as long as a request id).
inline constexpr size_t kMaxSubscriptionIdBytes = 256;

}  // namespace rz
