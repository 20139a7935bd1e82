# The test executables, one per folder under src/ for the unit tests and one
# per area for the tests against the real daemon binary.

# rz_test(NAME SOURCES files... LINK libs... [DAEMON] [DEFINES defs...]
#         [OPTIONS flags...] [TIMEOUT seconds])
# DAEMON: the test starts the daemon, whose path it gets as REZOZUD_BINARY.
function(rz_test name)
  cmake_parse_arguments(T "DAEMON" "TIMEOUT" "SOURCES;LINK;DEFINES;OPTIONS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LINK} GTest::gtest_main rz_warnings)
  target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  target_compile_options(${name} PRIVATE ${T_OPTIONS})
  if(RZ_SANITIZE OR RZ_TSAN)
    # Sanitizers keep freed memory in quarantine and slow everything down:
    # resident size is no measure there and time bounds stretch.
    target_compile_definitions(${name} PRIVATE RZ_SANITIZED=1)
  endif()
  if(T_DAEMON)
    target_compile_definitions(${name} PRIVATE REZOZUD_BINARY="$<TARGET_FILE:rezozud>")
    add_dependencies(${name} rezozud)
  endif()
  set(props "")
  if(T_TIMEOUT)
    set(props PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

set(RZ_HOSTING_FIXTURES RZ_HOSTING_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/hosting")
# GCC 12 misreports the coroutine frames' own operator delete as mismatched.
set(RZ_NO_COROUTINE_DELETE_WARNING -Wno-mismatched-new-delete)

rz_test(unit_core LINK rz_core SOURCES
  tests/unit/json_test.cpp
  tests/unit/core_text_test.cpp
  tests/unit/core_budget_test.cpp
  tests/unit/ws_codec_test.cpp
)

rz_test(unit_queue LINK rz_queue SOURCES
  tests/unit/queue_outbox_test.cpp
)

rz_test(unit_hub LINK rz_hub SOURCES
  tests/unit/ledger_test.cpp
  tests/unit/hub_registry_test.cpp
  tests/unit/hub_presence_test.cpp
  tests/unit/hub_initial_sync_test.cpp
  tests/unit/hub_canvas_test.cpp
  tests/unit/hub_viewer_dispatch_test.cpp
  tests/unit/hub_merge_commands_test.cpp
  tests/unit/hub_record_update_test.cpp
  tests/unit/hub_source_dispatch_test.cpp
  tests/unit/hub_components_test.cpp
  tests/unit/hub_binary_relay_test.cpp
  tests/unit/hub_panel_roles_test.cpp
  tests/unit/hub_fanout_test.cpp
)

# The WebSocket transport.
rz_test(unit_ws LINK rz_ws SOURCES
  tests/unit/ws_writer_test.cpp
  tests/unit/ws_client_test.cpp
  tests/unit/ws_interop_test.cpp
)

rz_test(unit_server LINK rz_server SOURCES
  tests/unit/server_config_test.cpp
  tests/unit/server_session_test.cpp
  tests/unit/server_auth_test.cpp
  tests/unit/server_static_test.cpp
  tests/unit/server_query_test.cpp
  tests/unit/server_ws_upgrade_test.cpp
  tests/unit/server_ws_session_test.cpp
  tests/unit/server_file_transfer_test.cpp
  tests/unit/server_endpoints_test.cpp
  tests/unit/server_http_server_test.cpp
  tests/unit/server_startup_test.cpp
  tests/unit/server_request_guard_test.cpp
)

rz_test(unit_hosting LINK rz_hosting
  DEFINES ${RZ_HOSTING_FIXTURES} OPTIONS ${RZ_NO_COROUTINE_DELETE_WARNING} SOURCES
  tests/unit/hosting_peer_http_test.cpp
  tests/unit/hosting_tunnel_test.cpp
  tests/unit/hosting_merge_join_test.cpp
  tests/unit/hosting_lan_test.cpp
  tests/unit/hosting_peer_link_test.cpp
)

# Against the real daemon binary.
rz_test(integration_front DAEMON LINK rz_embedded nlohmann_json::nlohmann_json
  DEFINES RZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SOURCES
  tests/integration/front_startup_test.cpp
  tests/integration/front_router_test.cpp
  tests/integration/front_access_test.cpp
  tests/integration/front_welcome_test.cpp
  tests/integration/front_framing_origin_test.cpp
)

# Sources and viewers meeting on one canvas over real WebSocket connections.
rz_test(integration_hub DAEMON LINK rz_ws SOURCES
  tests/integration/hub_canvas_test.cpp
)

rz_test(integration_hosting DAEMON LINK rz_ws
  DEFINES ${RZ_HOSTING_FIXTURES} OPTIONS ${RZ_NO_COROUTINE_DELETE_WARNING} SOURCES
  tests/integration/hosting_merge_test.cpp
  tests/integration/hosting_tunnel_test.cpp
  tests/integration/hosting_remove_limit_test.cpp
)

# Slow, hostile and crashing parties.
rz_test(integration_reliability DAEMON LINK rz_ws SQLite::SQLite3 TIMEOUT 300 SOURCES
  tests/integration/reliability_federation_test.cpp
  tests/integration/reliability_hostile_client_test.cpp
  tests/integration/reliability_ledger_crash_test.cpp
  tests/integration/reliability_security_test.cpp
  tests/integration/reliability_sessions_test.cpp
  tests/integration/reliability_panel_roles_test.cpp
  tests/integration/reliability_front_door_test.cpp
  tests/integration/reliability_connection_flood_test.cpp
  tests/integration/reliability_ws_limits_test.cpp
  tests/integration/reliability_crowd_test.cpp
  tests/integration/reliability_uploads_test.cpp
  tests/integration/reliability_hub_load_test.cpp
  tests/integration/reliability_drawing_load_test.cpp
)
