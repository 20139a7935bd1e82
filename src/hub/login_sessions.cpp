/*
 * Sessions live in a hash map by token, and a list beside it holds pointers to the keys of
 * sessions with no open connection, newest first. Each entry keeps its list position, so moving or
 * removing it needs no search. attach takes a session off the list and detach puts it back at the
 * front; every path that adds to the list then calls drop_excess to keep it at kMax.
 */
#include "hub/login_sessions.hpp"

namespace rz {

void LoginSessions::drop_excess() {
    // The newest is at the front, so never the one dropped.
    while (order_.size() > kMax) {
        // The pointer is to the key inside map_, which lives until the erase below, so it can
        // still serve as the lookup key after pop_back.
        const std::string* oldest = order_.back();
        order_.pop_back();
        map_.erase(*oldest);
    }
}

LoginSession& LoginSessions::operator[](const std::string& token) {
    auto [it, fresh] = map_.try_emplace(token);
    if (!fresh) {
        // A session with a connection has no place in the list, so only an unattached one moves to
        // the front.
        if (it->second.conns.empty()) order_.splice(order_.begin(), order_, it->second.pos);
        return it->second.session;
    }
    order_.push_front(&it->first);
    it->second.pos = order_.begin();
    drop_excess();
    return it->second.session;
}

const LoginSession* LoginSessions::use(const std::string& token) {
    auto it = map_.find(token);
    if (it == map_.end()) return nullptr;
    if (it->second.conns.empty()) order_.splice(order_.begin(), order_, it->second.pos);
    return &it->second.session;
}

bool LoginSessions::attach(const std::string& token, uint64_t conn_id) {
    auto it = map_.find(token);
    if (it == map_.end()) return false;
    Entry& e = it->second;
    if (e.conns.empty()) {
        order_.erase(e.pos);
        e.pos = order_.end();
    }
    e.conns.insert(conn_id);
    return true;
}

void LoginSessions::detach(const std::string& token, uint64_t conn_id) {
    auto it = map_.find(token);
    if (it == map_.end()) return;
    Entry& e = it->second;
    if (e.conns.erase(conn_id) == 0 || !e.conns.empty()) return;
    order_.push_front(&it->first);
    e.pos = order_.begin();
    drop_excess();
}

std::optional<std::vector<uint64_t>> LoginSessions::end(const std::string& token) {
    auto it = map_.find(token);
    if (it == map_.end()) return std::nullopt;
    std::vector<uint64_t> conns(it->second.conns.begin(), it->second.conns.end());
    // Only a session without connections has a list position; for the others pos is order_.end()
    // and must not be erased.
    if (conns.empty()) order_.erase(it->second.pos);
    map_.erase(it);
    return conns;
}

void LoginSessions::erase_expired(std::chrono::steady_clock::time_point now) {
    for (auto it = map_.begin(); it != map_.end();) {
        if (it->second.session.expires <= now) {
            if (it->second.conns.empty()) order_.erase(it->second.pos);
            it = map_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace rz
