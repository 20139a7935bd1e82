/*
 * Builds coalescing keys as length-prefixed strings. An update key names the panel id and its
 * payload's member names, and a stream key names the frame's kind byte and parsed name. An empty
 * result means the message is never coalesced.
 */
#include "queue/coalesce_keys.hpp"

#include "queue/outbox.hpp"

namespace rz {

namespace {

// Each part is written as its decimal length, a colon and its bytes, so "ab" adds "2:ab". For
// example, update_key("p1", {"a":1,"bc":2}) gives "u2:p11:a2:bc".
void append_part(std::string& key, std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key.append(part);
}

}  // namespace

std::string update_key(std::string_view id, const Json& payload) {
    if (!payload.is_object() || payload.contains("plot_extend") || payload.contains("data_patch")) return {};
    std::string key = "u";
    append_part(key, id);
    // An object's members come in sorted order: one key per set of names.
    for (const auto& [name, value] : payload.items()) {
        (void)value;
        append_part(key, name);
    }
    return key;
}

std::string update_message_key(const Json& message) {
    auto id = message.find("id");
    auto payload = message.find("payload");
    if (id == message.end() || !id->is_string() || payload == message.end()) return {};
    return update_key(id->get_ref<const std::string&>(), *payload);
}

std::string stream_key(std::string_view frame) {
    if (frame.size() < 2) return {};
    auto k = static_cast<unsigned char>(frame[0]);
    if (k == 6) return {};
    auto name = parse_frame_name(frame);
    if (!name) return {};
    std::string key = "b:";
    key += std::to_string(k);
    key += ':';
    key.append(name->data(), name->size());
    return key;
}

}  // namespace rz
