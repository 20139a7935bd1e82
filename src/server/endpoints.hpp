// The small read-only endpoints: health, describe and templates.
#pragma once

#include <string>

#include "server/http_types.hpp"
#include "hub/state.hpp"

namespace rz {

/// The daemon's version as the health endpoint reports it.
inline constexpr const char* kDaemonVersion = "0.1.0";

HttpResponse health_handler(StatePtr sp, HttpRequest& req);
HttpResponse describe_handler(StatePtr sp, HttpRequest& req);
HttpResponse templates_handler(StatePtr sp, HttpRequest& req);

/// {"components":[...]} over the source registry: the panels that a session
/// with `role` may see. Caller holds the lock.
std::string describe_text(const State& st, const std::optional<std::string>& role = std::nullopt);

}  // namespace rz
