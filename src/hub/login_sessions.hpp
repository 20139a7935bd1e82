// The login sessions, by token, with a bound on how many are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace rz {

struct LoginSession {
    std::optional<std::string> role;
    std::chrono::steady_clock::time_point expires;
};

/// At most kMax sessions: storing one more drops the least recently used
/// one (stored or looked up last the longest ago). Each operation is O(1).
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

    /// Drops the session under `token`; how many were dropped (0 or 1).
    size_t erase(const std::string& token);
    /// Drops every session expired at `now` (a scan of them all).
    void erase_expired(std::chrono::steady_clock::time_point now);

private:
    // Tokens from the most to the least recently used; each points at its
    // key in map_, whose nodes stay put.
    using Order = std::list<const std::string*>;
    struct Entry {
        LoginSession session;
        Order::iterator pos;
    };
    std::unordered_map<std::string, Entry> map_;
    Order order_;
};

}  // namespace rz
