# The WebSocket transport: framing, the session of a /ws connection and its writer.
add_library(rz_ws STATIC
  src/hub/ws_codec.cpp
  src/hub/ws_connection.cpp
  src/hub/ws_writer.cpp
  src/hub/ws_client.cpp
  src/hub/ws_session.cpp
)
target_link_libraries(rz_ws PUBLIC rz_hub PRIVATE rz_warnings)
