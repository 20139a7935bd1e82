add_executable(unit_server
  tests/unit/server_config_test.cpp
  tests/unit/server_session_test.cpp
  tests/unit/server_auth_test.cpp
  tests/unit/server_static_test.cpp
  tests/unit/server_query_test.cpp
  tests/unit/server_ws_upgrade_test.cpp
  tests/unit/server_endpoints_test.cpp
  tests/unit/server_http_server_test.cpp
  tests/unit/server_startup_test.cpp
  tests/unit/server_request_guard_test.cpp
)
target_include_directories(unit_server PRIVATE tests)
target_link_libraries(unit_server PRIVATE rz_server GTest::gtest_main rz_warnings)
gtest_discover_tests(unit_server DISCOVERY_TIMEOUT 60)

# Against the real daemon binary.
add_executable(integration_front
  tests/integration/front_startup_test.cpp
  tests/integration/front_router_test.cpp
  tests/integration/front_access_test.cpp
  tests/integration/front_welcome_test.cpp
  tests/integration/front_framing_origin_test.cpp
)
target_include_directories(integration_front PRIVATE tests)
target_compile_definitions(integration_front PRIVATE
  REZOZUD_BINARY="$<TARGET_FILE:rezozud>"
  RZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(integration_front PRIVATE rz_embedded nlohmann_json::nlohmann_json GTest::gtest_main rz_warnings)
add_dependencies(integration_front rezozud)
gtest_discover_tests(integration_front DISCOVERY_TIMEOUT 60)
