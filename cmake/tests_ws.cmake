# The WebSocket transport and sessions.
add_executable(unit_ws
  tests/unit/ws_codec_test.cpp
  tests/unit/ws_writer_test.cpp
  tests/unit/ws_client_test.cpp
  tests/unit/ws_interop_test.cpp
  tests/unit/ws_session_test.cpp
)
target_include_directories(unit_ws PRIVATE tests)
target_link_libraries(unit_ws PRIVATE rz_server GTest::gtest_main rz_warnings)
gtest_discover_tests(unit_ws DISCOVERY_TIMEOUT 60)

# The hub over real WebSocket connections to the running daemon.
if(TARGET rezozud)
  add_executable(integration_hub
    tests/integration/hub_canvas_test.cpp
  )
  target_include_directories(integration_hub PRIVATE tests)
  target_compile_definitions(integration_hub PRIVATE REZOZUD_BINARY="$<TARGET_FILE:rezozud>")
  target_link_libraries(integration_hub PRIVATE rz_ws GTest::gtest_main rz_warnings)
  add_dependencies(integration_hub rezozud)
  gtest_discover_tests(integration_hub DISCOVERY_TIMEOUT 60)
endif()
