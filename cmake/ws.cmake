# The WebSocket transport: framing, the session of a /ws connection and its writer.
add_library(rz_ws STATIC
  src/hub/ws_session.cpp
)
target_link_libraries(rz_ws PUBLIC rz_hub PRIVATE rz_warnings)
