#include "hub/login_sessions.hpp"

namespace rz {

LoginSession& LoginSessions::operator[](const std::string& token) {
    auto [it, fresh] = map_.try_emplace(token);
    if (!fresh) {
        order_.splice(order_.begin(), order_, it->second.pos);
        return it->second.session;
    }
    order_.push_front(&it->first);
    it->second.pos = order_.begin();
    if (map_.size() > kMax) {
        const std::string* oldest = order_.back();
        order_.pop_back();
        map_.erase(*oldest);
    }
    return it->second.session;
}

const LoginSession* LoginSessions::use(const std::string& token) {
    auto it = map_.find(token);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.pos);
    return &it->second.session;
}

size_t LoginSessions::erase(const std::string& token) {
    auto it = map_.find(token);
    if (it == map_.end()) return 0;
    order_.erase(it->second.pos);
    map_.erase(it);
    return 1;
}

void LoginSessions::erase_expired(std::chrono::steady_clock::time_point now) {
    for (auto it = map_.begin(); it != map_.end();) {
        if (it->second.session.expires <= now) {
            order_.erase(it->second.pos);
            it = map_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace rz
