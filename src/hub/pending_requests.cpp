#include "hub/pending_requests.hpp"

#include <iterator>

#include "hub/connections.hpp"

namespace rz {

namespace {

using Table = decltype(State::pending_requests);

// Out of the table and out of its requester's list, if it is still there.
void erase_entry(State& st, Table::iterator it) {
    if (ConnectionRecord* c = find_connection(st, it->second.requester)) {
        c->pending_requests.erase(it->second.mine);
    }
    st.pending_requests.erase(it);
}

}  // namespace

void remember_request(State& st, uint64_t requester, const std::string& req_id) {
    ConnectionRecord* c = find_connection(st, requester);
    if (c == nullptr) return;
    if (auto taken = st.pending_requests.find(req_id); taken != st.pending_requests.end()) {
        erase_entry(st, taken);
    }

    // Every request lives as long, so the list is in the order of the
    // deadlines too: the expired ones are at its front.
    const auto now = SteadyClock::now();
    auto& mine = c->pending_requests;
    while (!mine.empty()) {
        auto oldest = st.pending_requests.find(*mine.front());
        if (oldest == st.pending_requests.end()) {
            mine.pop_front();
            continue;
        }
        if (oldest->second.deadline > now && mine.size() < kMaxPendingRequests) break;
        erase_entry(st, oldest);
    }

    auto it = st.pending_requests.try_emplace(req_id).first;
    mine.push_back(&it->first);
    it->second = PendingRequest{requester, now + kRequestLifetime, std::prev(mine.end())};
}

std::optional<uint64_t> take_request(State& st, const std::string& req_id) {
    auto it = st.pending_requests.find(req_id);
    if (it == st.pending_requests.end()) return std::nullopt;
    const PendingRequest pending = it->second;
    erase_entry(st, it);
    if (pending.deadline <= SteadyClock::now()) return std::nullopt;
    return pending.requester;
}

void forget_requests(State& st, ConnectionRecord& c) {
    // Each id points into the table's own entry: found first, then erased.
    for (const std::string* req_id : c.pending_requests) {
        auto it = st.pending_requests.find(*req_id);
        if (it != st.pending_requests.end()) st.pending_requests.erase(it);
    }
    c.pending_requests.clear();
}

}  // namespace rz
