#include "hub/components.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "hub/fanout.hpp"
#include "hub/presence.hpp"
#include "hub/record_update.hpp"
#include "hub/registry.hpp"
#include "hub/ledger.hpp"

namespace rz {

namespace {

// Above this many pending requests, each new one first drops the expired.
constexpr size_t kRequestPruneThreshold = 256;
constexpr auto kRequestLifetime = std::chrono::seconds(30);

void remember_request(State& st, uint64_t sender, const Json& msg) {
    const std::string* req_id = get_string(msg, "reqId");
    if (req_id == nullptr) return;
    auto now = SteadyClock::now();
    if (st.pending_requests.size() > kRequestPruneThreshold) {
        std::erase_if(st.pending_requests,
                      [now](const auto& kv) { return kv.second.deadline <= now; });
    }
    st.pending_requests[*req_id] = PendingRequest{sender, now + kRequestLifetime};
}

// The members of a move that the stored panel and the other viewers take,
// unshifted.
Json layout_patch(const Json& msg) {
    Json patch = Json::object();
    for (const char* key : {"x", "y", "w", "h", "rotation"}) {
        auto it = msg.find(key);
        if (it != msg.end() && !it->is_null()) patch[key] = *it;
    }
    return patch;
}

}  // namespace

void handle_component_message(const StatePtr& sp, uint64_t sender, const Json& msg,
                              const std::string& type, const std::string& id) {
    auto colon = id.find(':');
    if (colon == std::string::npos) return;
    std::string prefix = id.substr(0, colon);
    std::string local_id = id.substr(colon + 1);

    std::lock_guard lk(sp->mu);
    State& st = sp->st;

    auto label = st.source_labels.find(prefix);
    SourceEntry* entry = nullptr;
    if (label != st.source_labels.end()) {
        auto it = st.source_registry.find(label->second);
        if (it != st.source_registry.end()) entry = &it->second;
    }

    std::vector<std::string> roles;
    if (entry != nullptr) roles = component_roles(*entry, id);
    if (!role_allows(roles, client_role(st, sender))) return;

    if (st.ledger) append_event(*st.ledger, type, id, msg);

    if (type == "request") remember_request(st, sender, msg);

    if (label == st.source_labels.end()) return;

    double ox = entry != nullptr ? entry->offset_x : 0.0;
    double oy = entry != nullptr ? entry->offset_y : 0.0;

    if (entry != nullptr && entry->owner_outbox) {
        Json out = msg;
        out["id"] = local_id;
        // The source placed its panels without the merge offset; give it
        // positions in its own coordinates.
        if (type == "layout") {
            offset_xy(out, -ox, -oy);
        } else if (type == "set_props") {
            if (auto props = out.find("props"); props != out.end() && props->is_object()) {
                offset_xy(*props, -ox, -oy);
            }
        }
        push_outbox(entry->owner_outbox, OutMsg::text(to_text(out)));
    }

    if (type == "layout") {
        Json patch = layout_patch(msg);
        if (!patch.empty()) {
            Json echo = {{"id", id}, {"payload", patch}, {"type", "update"}};
            if (entry != nullptr) apply_update(*entry, id, std::move(patch));
            relay_to_viewers_in_roles(st, sender, roles, to_text(echo));
        }
    } else if (type == "input") {
        auto subs = st.subscriptions.find(id);
        if (subs != st.subscriptions.end() && !subs->second.empty()) {
            auto payload = msg.find("payload");
            Json copy = {{"id", id},
                         {"payload", payload != msg.end() ? *payload : Json(nullptr)},
                         {"type", "input"}};
            std::shared_ptr<const Frame> frame;
            for (uint64_t cid : subs->second) {
                if (cid == sender) continue;
                // Copies reach only those who may operate the panel themselves.
                if (!roles.empty() && !session_in_roles(st, cid, roles)) continue;
                auto ob = st.all_outboxes.find(cid);
                if (ob == st.all_outboxes.end()) continue;
                if (!frame) frame = make_text_frame(to_text(copy));
                push_outbox(ob->second, OutMsg::shared(frame));
            }
        }
    }
}

void handle_response(const StatePtr& sp, const Json& msg) {
    const std::string* req_id = get_string(msg, "reqId");
    if (req_id == nullptr) return;

    std::lock_guard lk(sp->mu);
    State& st = sp->st;

    auto it = st.pending_requests.find(*req_id);
    if (it == st.pending_requests.end()) return;
    PendingRequest pending = it->second;
    st.pending_requests.erase(it);

    if (pending.deadline <= SteadyClock::now()) return;
    auto ob = st.all_outboxes.find(pending.requester);
    if (ob == st.all_outboxes.end()) return;
    push_outbox(ob->second, OutMsg::text(to_text(msg)));
}

}  // namespace rz
