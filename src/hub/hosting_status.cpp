#include "hub/hosting_status.hpp"

#include "hub/fanout.hpp"

namespace rz {

namespace {
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json hosting_status_json(const State& st) {
    Json j = Json::object();
    j["busy"] = opt(st.hosting_busy);
    j["error"] = opt(st.hosting_error);
    j["lan"] = opt(st.lan_url);
    j["local"] = "http://127.0.0.1:" + std::to_string(st.port);
    j["tunnel"] = opt(st.tunnel_url);
    j["type"] = "hosting";
    return j;
}

void broadcast_hosting_status(State& st) { fan_out(st, Audience::all(), to_text(hosting_status_json(st))); }

}  // namespace rz
