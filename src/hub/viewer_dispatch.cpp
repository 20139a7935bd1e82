#include "hub/viewer_dispatch.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "hub/canvas.hpp"
#include "hub/components.hpp"
#include "hub/connections.hpp"
#include "hub/fanout.hpp"
#include "hub/merge_commands.hpp"
#include "hub/presence.hpp"
#include "core/clock.hpp"
#include "core/utf8.hpp"

namespace rz {

namespace {

constexpr size_t kChatHistoryLimit = 100;
// What the kept messages may take serialised, together; a newcomer is sent
// all of them.
constexpr size_t kChatHistoryBytes = 1024 * 1024;

// A colour in the form this daemon gives its viewers: "#" and six
// lower-case hexadecimal digits.
bool is_viewer_color(std::string_view c) {
    if (c.size() != 7 || c[0] != '#') return false;
    return c.substr(1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_host_action(const std::string* action) {
    if (action == nullptr) return false;
    return *action == "host_lan" || *action == "host_tunnel" || *action == "host_lan_off" ||
           *action == "host_tunnel_off";
}

// "ui" (other than host actions), "image" and "snapshot": one frame, queued
// on every source that is connected.
void relay_to_sources(const StatePtr& sp, const Json& msg) {
    std::string text = to_text(msg);
    std::lock_guard lk(sp->mu);
    fan_out(sp->st, Audience::sources(), text);
}

void handle_ui(const StatePtr& sp, const Json& msg) {
    const std::string* action = get_string(msg, "action");
    if (!is_host_action(action)) {
        relay_to_sources(sp, msg);
        return;
    }
    bool enabled = false;
    {
        std::lock_guard lk(sp->mu);
        enabled = sp->st.ui_hosting;
    }
    // Host commands run on their own; the lock is not held while starting one.
    if (enabled && sp->hooks.host_command) sp->hooks.host_command(sp, *action);
}

void handle_chat(const StatePtr& sp, uint64_t sender, Json& msg) {
    auto text = msg.find("text");
    if (text == msg.end() || !text->is_string()) return;
    if (is_blank(text->get_ref<const std::string&>())) return;

    std::lock_guard lk(sp->mu);
    State& st = sp->st;

    const ConnectionRecord* from = find_connection(st, sender);
    auto [name, color] = viewer_identity(from && from->presence ? &*from->presence : nullptr);

    // Chat carried over a link between two daemons keeps its original
    // speaker and never goes back over a link, or it would circle forever.
    // Any viewer can ask to be taken for a link, so the speaker is held to
    // what this daemon would give one of its own viewers.
    bool relayed = from != nullptr && from->relay;
    if (relayed) {
        if (const std::string* n = get_string(msg, "name")) {
            std::string_view trimmed = trim_unicode(*n);
            if (!trimmed.empty()) name = display_name(trimmed);
        }
        if (const std::string* c = get_string(msg, "color"); c != nullptr && is_viewer_color(*c)) color = *c;
    }

    Json chat = Json::object();
    chat["color"] = std::move(color);
    chat["msgId"] = ++st.chat_seq;
    chat["name"] = std::move(name);
    chat["text"] = std::move(*text);
    chat["ts"] = unix_millis();
    chat["type"] = "chat";

    std::string out = to_text(chat);
    // A message too long for the history is delivered, never kept.
    if (out.size() <= kChatHistoryBytes) {
        st.chat_history.push_back(std::move(chat));
        st.chat_history_bytes += out.size();
        size_t drop = 0;
        size_t bytes = st.chat_history_bytes;
        while (st.chat_history.size() - drop > kChatHistoryLimit || bytes > kChatHistoryBytes)
            bytes -= to_text(st.chat_history[drop++]).size();
        if (drop > 0) {
            st.chat_history.erase(st.chat_history.begin(),
                                  st.chat_history.begin() + static_cast<std::ptrdiff_t>(drop));
            st.chat_history_bytes = bytes;
        }
    }

    Audience everyone = Audience::all();
    if (relayed) everyone.without_relays();
    fan_out(st, everyone, out);
}

void handle_set_name(const StatePtr& sp, uint64_t sender, const Json& msg) {
    const std::string* name = get_string(msg, "name");
    if (name == nullptr) return;
    std::string_view trimmed = trim_unicode(*name);
    if (trimmed.empty()) return;

    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    ConnectionRecord* c = find_connection(st, sender);
    if (c != nullptr && c->presence && c->presence->is_object()) {
        (*c->presence)["name"] = display_name(trimmed);
    }
    presence_changed(st);
}

void handle_subscribe(const StatePtr& sp, uint64_t sender, const std::string& id) {
    std::lock_guard lk(sp->mu);
    subscribe(sp->st, sender, id);
}

void handle_unsubscribe(const StatePtr& sp, uint64_t sender, const std::string& id) {
    std::lock_guard lk(sp->mu);
    unsubscribe(sp->st, sender, id);
}

bool is_component_type(const std::string& t) {
    return t == "input" || t == "set_props" || t == "layout" || t == "request" ||
           t == "graveyard" || t == "restore";
}

}  // namespace

void handle_client_message(const StatePtr& sp, uint64_t conn_id, Json msg) {
    if (!msg.is_object()) return;
    const std::string* type_ptr = get_string(msg, "type");
    if (type_ptr == nullptr) return;
    const std::string type = *type_ptr;

    if (type == "ui") {
        handle_ui(sp, msg);
    } else if (type == "image" || type == "snapshot") {
        relay_to_sources(sp, msg);
    } else if (type == "draw") {
        handle_viewer_draw(sp, conn_id, msg);
    } else if (type == "chat") {
        handle_chat(sp, conn_id, msg);
    } else if (type == "set_name") {
        handle_set_name(sp, conn_id, msg);
    } else if (type == "merge_add" || type == "merge_auth" || type == "merge_remove" ||
               type == "merge_offset") {
        handle_merge_command(sp, conn_id, msg, type);
    } else {
        const std::string* id_ptr = get_string(msg, "id");
        if (id_ptr == nullptr) return;
        const std::string id = *id_ptr;
        if (type == "subscribe") {
            handle_subscribe(sp, conn_id, id);
        } else if (type == "unsubscribe") {
            handle_unsubscribe(sp, conn_id, id);
        } else if (is_component_type(type)) {
            handle_component_message(sp, conn_id, msg, type, id);
        }
    }
}

}  // namespace rz
