// The one shared server state, behind one mutex. Sections under the lock are
// short and never wait; lock order is the State, then an Outbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/byte_budget.hpp"
#include "core/json.hpp"
#include "hub/canvas_layer.hpp"
#include "hub/conn_identity.hpp"
#include "hub/login_sessions.hpp"
#include "queue/outbox.hpp"

namespace rz {

using SteadyClock = std::chrono::steady_clock;

class Ledger;

/// A running background activity (tunnel tool, LAN server, peer link) that
/// can be told to stop from under the State lock without waiting for it.
class StopHandle {
public:
    virtual ~StopHandle() = default;
    virtual void stop() = 0;
};

struct SourceEntry {
    std::string sid;
    std::vector<std::string> component_order;
    std::optional<Json> shared_message;
    std::optional<Json> graveyard_items;
    std::unordered_map<std::string, Json> components;
    /// What updates for everyone who may see a panel set, per panel.
    std::unordered_map<std::string, Json> update_states;
    /// What updates that name roles of their own set, per panel and per
    /// role named: a session holding that role is given it on top.
    std::unordered_map<std::string, std::unordered_map<std::string, Json>> role_update_states;
    std::unordered_map<std::string, Json> arrows;
    /// What the source drew on its own layer, bounded as the host canvas is.
    DrawLayer drawn_shapes;
    std::unordered_map<std::string, Json> api_shapes;
    double offset_x = 0.0;
    double offset_y = 0.0;
    /// The queue of the connection that owns the entry; null while no
    /// connection does (the entry is offline, its panels greyed out).
    std::shared_ptr<Outbox> owner_outbox;
    bool live() const { return owner_outbox != nullptr; }
};

/// What the hub keeps of one connection while it is connected, built from
/// its ConnIdentity when it joins: the hub reads its kind, label and role
/// here, never from anywhere else.
struct ConnectionRecord {
    std::shared_ptr<Outbox> outbox;
    ConnKind kind = ConnKind::Viewer;
    /// The label of the source entry it registered (sources and peer links).
    std::string label;
    /// Its session's role, if any.
    std::optional<std::string> role;
    /// The token of the login session it was opened with; empty on an open
    /// canvas and for a peer link.
    std::string login_token;
    /// Its entry in the presence list; none for a peer link.
    std::optional<Json> presence;
    /// It carries another daemon's traffic: a peer link, or a session that a
    /// peer's link opened here ("proxy"). Chat that arrives on one is never
    /// sent back over any of them.
    bool relay = false;
    /// The panels it follows (at most 1,024), so that leaving takes time in
    /// proportion to its own.
    std::unordered_set<std::string> subscriptions;
    /// The ids of its requests that wait for an answer, oldest first: each
    /// points at its key in State::pending_requests.
    std::list<const std::string*> pending_requests;
};

struct PendingRequest {
    uint64_t requester = 0;
    SteadyClock::time_point deadline;
    /// Its place in the requester's ConnectionRecord::pending_requests.
    std::list<const std::string*>::iterator mine;
};

/// A file relay's entry. `wake` is called under the State lock each time an
/// answer changes the entry; it must neither block nor take the lock.
struct PendingDownload {
    std::optional<std::string> body;
    std::optional<Json> meta;
    uint64_t waiting = 0;
    std::function<void()> wake;
    std::shared_ptr<void> body_share;  // the body's part of the relay budget
    bool refused = false;              // a body came that the budget had no room for
};

struct PendingUpload {
    std::optional<Json> ack;
    uint64_t waiting = 0;
    std::function<void()> wake;
};

struct State {
    std::unique_ptr<StopHandle> tunnel_child;
    std::string run_id;
    std::vector<std::pair<std::string, std::string>> role_passwords;
    std::vector<Json> chat_history;
    /// Serialised size of chat_history's messages together.
    size_t chat_history_bytes = 0;
    std::optional<std::string> password;
    std::optional<std::string> merge_server;
    std::optional<std::string> self_url;
    std::optional<std::string> lan_url;
    std::optional<std::string> tunnel_url;
    std::optional<std::string> hosting_busy;
    std::optional<std::string> hosting_error;
    std::unique_ptr<Ledger> ledger;
    /// Every open connection by its id: viewers, sources and peer links.
    std::unordered_map<uint64_t, ConnectionRecord> connections;
    std::unordered_map<std::string, SourceEntry> source_registry;
    std::unordered_map<std::string, std::string> source_labels;
    /// The followers of each panel, by its id: the connections'
    /// subscriptions the other way round.
    std::unordered_map<std::string, std::unordered_set<uint64_t>> subscribers;
    /// The host canvas. A viewer's draw that would take it past its bound
    /// is refused.
    DrawLayer canvas;
    LoginSessions login_sessions;
    /// A login prunes the expired sessions once the map holds more than
    /// this many; afterwards the mark doubles what is left, so each entry is
    /// scanned a bounded number of times however many logins come.
    size_t login_prune_at = 1024;
    std::unordered_map<std::string, std::unique_ptr<StopHandle>> merge_tasks;
    /// The peers (host and port) that a merge join is probing or logging in
    /// to now: at most one join per peer, at most kMaxMergeJoins in all.
    std::unordered_set<std::string> merge_joins;
    /// The requests passed on to a source that wait for its answer, by
    /// their id (hub/pending_requests.hpp keeps it).
    std::unordered_map<std::string, PendingRequest> pending_requests;
    /// The presence list as last sent to everyone: its entries' texts
    /// joined by commas, and how many. A newcomer is sent this list with
    /// itself added while the next broadcast is still to come.
    std::string presence_sent_viewers;
    size_t presence_sent_count = 0;
    /// Until then, presence changes wait for a flush: the last broadcast's
    /// bytes at the rate presence may use.
    SteadyClock::time_point presence_quiet_until{};
    /// A change of presence that waits for the flush.
    bool presence_dirty = false;
    /// Called under the lock when a change starts waiting; it must neither
    /// block nor take the lock, and must have flush_presence() called once
    /// the delay given has passed. Empty: every change is broadcast at once.
    std::function<void(std::chrono::nanoseconds)> schedule_presence_flush;
    std::unordered_map<std::string, PendingDownload> pending_downloads;
    std::unordered_map<std::string, PendingUpload> pending_uploads;
    uint64_t next_source_number = 0;
    uint64_t chat_seq = 0;
    Json view = Json::object();
    std::unique_ptr<StopHandle> lan_shutdown;
    uint16_t port = 0;
    bool ui_inspector = false;
    bool ui_graveyard = false;
    bool cursors = false;
    bool ui_hosting = false;
    /// The idle limit of a WebSocket session between two frames.
    static constexpr std::chrono::nanoseconds kDefaultHeartbeat = std::chrono::seconds(30);
    std::chrono::nanoseconds heartbeat_timeout = kDefaultHeartbeat;

    State();
    ~State();
    State(State&&) noexcept;
    State& operator=(State&&) noexcept;

    /// True when a single password or at least one role password is set.
    bool protected_canvas() const { return password.has_value() || !role_passwords.empty(); }
};

/// What the upload bodies, and the download bodies sources answered with,
/// held at once may add up to (1 GiB).
inline constexpr uint64_t kUploadBodyBudget = 1'073'741'824;

struct Shared;
using StatePtr = std::shared_ptr<Shared>;

/// What a "merge_add" or "merge_auth" hands to the merge join.
struct MergeJoinRequest {
    std::string url;
    std::string label;
    std::optional<std::string> password;
    std::shared_ptr<Outbox> requester;
};

/// Activities of the hosting side that the hub starts from messages. Set
/// once before serving; empty hooks do nothing.
struct Hooks {
    std::function<void(const StatePtr&, std::string action)> host_command;
    std::function<void(const StatePtr&, MergeJoinRequest)> merge_join;
};

/// The shared allocation: the lock, the state it guards, and the hooks
/// through which the hub starts the hosting side's tasks.
struct Shared {
    std::mutex mu;
    State st;
    Hooks hooks;
    /// Relayed bodies held at once (uploads, and downloads until their
    /// response is written), across every listener; apart from the lock,
    /// since upload bodies are admitted and read on the I/O threads.
    ByteBudget upload_bodies{kUploadBodyBudget};
};

StatePtr make_shared_state(State st = State());

}  // namespace rz
