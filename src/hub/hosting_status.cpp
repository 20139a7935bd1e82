/*
 * Builds the "hosting" status message from State's hosting fields and queues it on every
 * connection: viewers, sources and peer links.
 */
#include "hub/hosting_status.hpp"

#include "hub/fanout.hpp"

namespace rz {

Json hosting_status_json(const State& st) {
    Json j = Json::object();
    j["busy"] = text_or_null(st.hosting_busy);
    j["error"] = text_or_null(st.hosting_error);
    j["lan"] = text_or_null(st.lan_url);
    // The local address is always present, derived from the port alone.
    j["local"] = "http://127.0.0.1:" + std::to_string(st.port);
    j["tunnel"] = text_or_null(st.tunnel_url);
    j["type"] = "hosting";
    return j;
}

void broadcast_hosting_status(State& st) { fan_out(st, Audience::all(), to_text(hosting_status_json(st))); }

}  // namespace rz
