// The login sessions, by token, with a bound on how many are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rz {

struct LoginSession {
    std::optional<std::string> role;
    std::chrono::steady_clock::time_point expires;
};

/// At most kMax sessions without an open connection: storing one more drops
/// the least recently used of them (stored, looked up or left by its last
/// connection the longest ago). A session with an open connection is never
/// dropped so; those are bounded by the connections, hence the descriptors.
/// Each operation is O(1) but erase, which returns the session's connections.
class LoginSessions {
public:
    static constexpr size_t kMax = 100'000;

    /// The session under `token`, made empty when missing; either way it
    /// becomes the most recently used.
    LoginSession& operator[](const std::string& token);
    /// The session under `token`, now the most recently used; null when none.
    const LoginSession* use(const std::string& token);

    const LoginSession& at(const std::string& token) const { return map_.at(token).session; }
    size_t count(const std::string& token) const { return map_.count(token); }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

    /// Notes connection `conn_id` as opened with the session under `token`,
    /// which then cannot be dropped for the bound until its last connection
    /// is detached. False when there is no such session (it ended).
    bool attach(const std::string& token, uint64_t conn_id);
    /// The connection has closed; a session left without any becomes the
    /// most recently used. Nothing when the session is gone.
    void detach(const std::string& token, uint64_t conn_id);

    /// Drops the session under `token`; the connections opened with it, or
    /// nothing when there was no such session.
    std::optional<std::vector<uint64_t>> end(const std::string& token);
    /// Drops the session under `token`; how many were dropped (0 or 1).
    size_t erase(const std::string& token) { return end(token) ? 1 : 0; }
    /// Drops every session expired at `now` (a scan of them all).
    void erase_expired(std::chrono::steady_clock::time_point now);

private:
    // Tokens of the sessions without a connection, from the most to the
    // least recently used; each points at its key in map_, whose nodes stay
    // put.
    using Order = std::list<const std::string*>;
    struct Entry {
        LoginSession session;
        // The open connections; while there is one, `pos` is order_.end().
        std::unordered_set<uint64_t> conns;
        Order::iterator pos;
    };
    void drop_excess();

    std::unordered_map<std::string, Entry> map_;
    Order order_;
};

}  // namespace rz
