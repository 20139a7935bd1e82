# src/hub: the shared State and the canvas hub's logic, plain functions over
# State and Outboxes; the ledger.
add_library(rz_hub STATIC
  src/hub/state.cpp
  src/hub/ledger.cpp
  src/hub/login_sessions.cpp
  src/hub/fanout.cpp
  src/hub/connections.cpp
  src/hub/hosting_status.cpp
  src/hub/presence.cpp
  src/hub/initial_sync.cpp
  src/hub/registry.cpp
  src/hub/viewer_dispatch.cpp
  src/hub/canvas.cpp
  src/hub/canvas_layer.cpp
  src/hub/merge_commands.cpp
  src/hub/record_update.cpp
  src/hub/components.cpp
  src/hub/pending_requests.cpp
  src/hub/source_dispatch.cpp
  src/hub/binary_relay.cpp
  src/hub/file_relay.cpp
)
target_link_libraries(rz_hub PUBLIC rz_queue SQLite::SQLite3 Threads::Threads PRIVATE rz_warnings)
