/*
 * Routes viewers' messages aimed at a source's panel, named "prefix:local id", and the sources'
 * answers to requests. A message must pass the panel's role check, is recorded in the ledger when
 * one is kept, goes to the owning source in local ids and coordinates when that source is online,
 * and for moves and inputs is echoed to other permitted viewers. A forwarded request's id is
 * remembered with its sender, so that handle_response can later deliver the source's answer to
 * that connection. Both functions take the State lock themselves.
 */
#include "hub/components.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "hub/connections.hpp"
#include "hub/fanout.hpp"
#include "hub/pending_requests.hpp"
#include "hub/presence.hpp"
#include "hub/record_update.hpp"
#include "hub/registry.hpp"
#include "hub/ledger.hpp"
#include "queue/coalesce_keys.hpp"

namespace rz {

namespace {

// Longest request id kept; a request with a longer one is dropped whole,
// neither kept until its answer nor passed on.
constexpr size_t kMaxRequestIdBytes = 256;

// The members of a move that the stored panel and the other viewers take,
// unshifted.
Json layout_patch(const Json& msg) {
    // Absent or null members are left out; an empty patch means nothing is stored or echoed.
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
    if (type == "request") {
        const std::string* req_id = get_string(msg, "reqId");
        // A reqId that is missing or not a string passes this check; it is simply not remembered
        // later.
        if (req_id != nullptr && req_id->size() > kMaxRequestIdBytes) return;
    }
    auto colon = id.find(':');
    // An id without a colon names no source panel and is dropped before the lock, unrecorded.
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
    const ConnectionRecord* from = find_connection(st, sender);
    if (!role_allows(roles, from ? from->role : std::nullopt)) return;

    // The ledger records the event after the role check but before the prefix is known to be a
    // source's, so events for unknown prefixes are recorded too.
    if (st.ledger) append_event(*st.ledger, type, id, msg);

    if (label == st.source_labels.end()) return;

    // A label with no registry entry keeps offset zero; its message is neither forwarded nor
    // stored, yet a move is still echoed, with an empty role list.
    double ox = entry != nullptr ? entry->offset_x : 0.0;
    double oy = entry != nullptr ? entry->offset_y : 0.0;

    if (entry != nullptr && entry->owner_outbox) {
        // Only a request that reaches its source waits for an answer.
        if (type == "request") {
            if (const std::string* req_id = get_string(msg, "reqId")) remember_request(st, sender, *req_id);
        }
        // The copy keeps every member of the message, with only the id made local.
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
        // The patch comes from the unshifted message, so the stored panel and the other viewers
        // stay in merged coordinates while the source gets shifted ones.
        Json patch = layout_patch(msg);
        if (!patch.empty()) {
            Json echo = {{"id", id}, {"payload", patch}, {"type", "update"}};
            if (entry != nullptr) apply_update(*entry, id, std::move(patch));
            fan_out(st, Audience::viewers().but(sender).in_roles(roles), to_text(echo),
                    update_message_key(echo));
        }
    } else if (type == "input") {
        // Inputs are copied only when someone subscribes to this panel; the payload goes as null
        // when the message has none.
        if (st.subscribers.count(id) != 0) {
            auto payload = msg.find("payload");
            Json copy = {{"id", id},
                         {"payload", payload != msg.end() ? *payload : Json(nullptr)},
                         {"type", "input"}};
            // Copies reach only those who may operate the panel themselves.
            fan_out(st, Audience::subscribers(id).but(sender).in_roles(roles), to_text(copy));
        }
    }
}

void handle_response(const StatePtr& sp, const Json& msg) {
    const std::string* req_id = get_string(msg, "reqId");
    if (req_id == nullptr) return;

    std::lock_guard lk(sp->mu);
    State& st = sp->st;

    // A reply whose reqId is not pending, or whose requester has since left, is dropped.
    std::optional<uint64_t> requester = take_request(st, *req_id);
    if (!requester) return;
    const ConnectionRecord* c = find_connection(st, *requester);
    if (c == nullptr) return;
    // The answer is passed on unchanged.
    push_outbox(c->outbox, OutMsg::text(to_text(msg)));
}

}  // namespace rz
