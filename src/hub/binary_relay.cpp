#include "hub/binary_relay.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hub/fanout.hpp"
#include "hub/registry.hpp"
#include "queue/coalesce_keys.hpp"

namespace rz {

namespace {

constexpr unsigned char kInputKind = 5;
constexpr unsigned char kFileBodyKind = 6;
// The name's length travels in one byte.
constexpr size_t kMaxNameLen = 255;

}  // namespace

std::string rename_frame(std::string_view frame, std::string_view new_name) {
    size_t old_len = frame.size() >= 2 ? static_cast<unsigned char>(frame[1]) : 0;
    size_t payload_at = std::min(frame.size(), 2 + old_len);
    std::string out;
    out.reserve(2 + new_name.size() + (frame.size() - payload_at));
    out.push_back(frame.empty() ? '\0' : frame[0]);
    out.push_back(static_cast<char>(static_cast<unsigned char>(new_name.size())));
    out.append(new_name);
    out.append(frame.substr(payload_at));
    return out;
}

void relay_binary_frame(const StatePtr& sp, bool from_source, const std::string& label,
                        std::string frame) {
    auto parsed = parse_frame_name(frame);
    if (!parsed) return;
    const auto kind = static_cast<unsigned char>(frame[0]);

    if (from_source && kind == kFileBodyKind) {
        std::string req_id(*parsed);
        frame.erase(0, 2 + req_id.size());  // keep only the file bytes
        // A body this one replaces is freed after the lock is let go.
        std::optional<std::string> replaced;
        std::shared_ptr<void> replaced_share;
        std::lock_guard lk(sp->mu);
        auto it = sp->st.pending_downloads.find(req_id);
        if (it == sp->st.pending_downloads.end()) return;
        PendingDownload& p = it->second;
        // Held until its response is written, counted with the uploads.
        auto share = sp->upload_bodies.take(frame.size());
        if (!share) {
            // No room: a body that came before still stands; else the
            // download is refused, and this body dropped.
            if (p.body) return;
            p.refused = true;
        } else {
            replaced.swap(p.body);
            replaced_share.swap(p.body_share);
            p.body = std::move(frame);
            p.body_share = std::move(share);
        }
        if (p.wake) p.wake();
        return;
    }
    if (kind != kInputKind && !from_source) return;

    std::string_view name = *parsed;
    std::lock_guard lk(sp->mu);
    State& st = sp->st;

    if (kind == kInputKind) {
        auto colon = name.find(':');
        if (colon == std::string_view::npos) return;
        auto label_it = st.source_labels.find(std::string(name.substr(0, colon)));
        if (label_it == st.source_labels.end()) return;
        auto entry = st.source_registry.find(label_it->second);
        if (entry == st.source_registry.end() || !entry->second.owner_outbox) return;
        std::string renamed = rename_frame(frame, name.substr(colon + 1));
        std::string key = stream_key(renamed);
        push_outbox(entry->second.owner_outbox, OutMsg::binary(renamed, std::move(key)));
        return;
    }

    auto entry = st.source_registry.find(label);
    if (entry == st.source_registry.end()) return;
    const std::string& sid = entry->second.sid;
    // A name too long for its length byte cannot be delivered intact.
    if (sid.size() + 1 + name.size() > kMaxNameLen) return;
    std::string new_name;
    new_name.reserve(sid.size() + 1 + name.size());
    new_name.append(sid).append(":").append(name);
    // A frame named after a panel reaches only those its registration admits.
    std::vector<std::string> roles = component_roles(entry->second, new_name);
    std::string renamed = rename_frame(frame, new_name);
    std::string key = stream_key(renamed);
    fan_out(st, Audience::viewers().in_roles(std::move(roles)), make_binary_frame(renamed, std::move(key)));
}

}  // namespace rz
