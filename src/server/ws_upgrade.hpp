// GET /ws: the upgrade checks, the session check and the hand-over.
#pragma once

#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "hub/state.hpp"

namespace rz {

/// 101 with the hand-over to the WebSocket session, or a rejection.
HttpResponse ws_handler(StatePtr sp, HttpRequest& req);

}  // namespace rz
