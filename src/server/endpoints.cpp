/*
 * Serves three read-only HTTP endpoints: health reports the version and the state's run id,
 * describe lists the panels a session's role may see, and templates returns the embedded templates
 * document. Handlers that read State hold its mutex for the whole read.
 */
#include "server/endpoints.hpp"

#include "hub/registry.hpp"
#include "server/embedded.hpp"
#include "server/session_check.hpp"

namespace rz {

namespace {

// Copies the member only when msg is an object holding key; anything else yields JSON null, so
// every listed field is present.
Json member_or_null(const Json& msg, const char* key) {
    if (msg.is_object()) {
        auto it = msg.find(key);
        if (it != msg.end()) return *it;
    }
    return nullptr;
}

}  // namespace

HttpResponse health_handler(StatePtr sp, HttpRequest&) {
    Json j = Json::object();
    j["rezozud"] = kDaemonVersion;
    {
        std::lock_guard lk(sp->mu);
        j["run_id"] = sp->st.run_id;
    }
    return HttpResponse::json(200, to_text(j));
}

std::string describe_text(const State& st, const std::optional<std::string>& role) {
    Json list = Json::array();
    for (const auto& [label, entry] : st.source_registry) {
        if (entry.components.empty()) continue;
        // Walks component_order rather than the map so the list keeps that order; ids not found in
        // components are skipped.
        for (const auto& id : entry.component_order) {
            auto it = entry.components.find(id);
            if (it == entry.components.end()) continue;
            const Json& msg = it->second;
            // The same panels a viewer with this session is sent.
            if (!role_allows(message_roles(msg), role)) continue;
            // A message with no owner member is credited to its source's label, while an explicit
            // null owner stays null.
            Json owner = member_or_null(msg, "owner");
            if (!msg.is_object() || !msg.contains("owner")) owner = label;
            Json el = Json::object();
            el["component"] = member_or_null(msg, "component");
            el["id"] = id;
            el["name"] = member_or_null(msg, "name");
            el["owner"] = std::move(owner);
            el["source"] = label;
            el["status"] = entry.live() ? "live" : "offline";
            el["x"] = member_or_null(msg, "x");
            el["y"] = member_or_null(msg, "y");
            list.push_back(std::move(el));
        }
    }
    Json out = Json::object();
    out["components"] = std::move(list);
    return to_text(out);
}

HttpResponse describe_handler(StatePtr sp, HttpRequest& req) {
    // The lock spans both the session check and the listing, as describe_text requires.
    std::lock_guard lk(sp->mu);
    auto access = session_role(req.headers, sp->st);
    if (!access) return HttpResponse::text(401, "login required");
    return HttpResponse::json(200, describe_text(sp->st, access->role));
}

HttpResponse templates_handler(StatePtr, HttpRequest&) {
    std::string_view doc = templates_document();
    HttpResponse r;
    r.status = 200;
    r.headers.set(http::field::content_type, "application/json");
    // The response points at the embedded bytes instead of copying them into its body.
    r.static_data = doc.data();
    r.static_size = doc.size();
    return r;
}

}  // namespace rz
