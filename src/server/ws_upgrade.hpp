// GET /ws: the upgrade checks, the session check and the hand-over.
#pragma once

#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "hub/state.hpp"

namespace rz {

/// 101 with the hand-over to the WebSocket session, or a rejection; 503
/// when the sessions open already hold every descriptor they may.
HttpResponse ws_handler(StatePtr sp, HttpRequest& req);

/// Each session holds a descriptor for as long as it lives: at most `max`
/// sessions at once, so that what stays in reserve still serves the front
/// door (health, the login page, a login) when sessions take all the rest.
/// 0 (the default): no bound. Thread-safe.
void set_ws_session_limit(size_t max);

/// Descriptors the daemon keeps beyond those open at start-up and its
/// sessions: room for requests at the front door and the listener's spare.
inline constexpr size_t kFrontDoorDescriptors = 32;

/// The session bound for a descriptor limit `limit` with `in_use` open now.
size_t ws_session_limit_for(size_t limit, size_t in_use);

}  // namespace rz
