add_executable(unit_hosting
  tests/unit/hosting_peer_http_test.cpp
  tests/unit/hosting_tunnel_test.cpp
  tests/unit/hosting_merge_join_test.cpp
  tests/unit/hosting_lan_test.cpp
  tests/unit/hosting_peer_link_test.cpp
)
target_include_directories(unit_hosting PRIVATE tests)
target_compile_definitions(unit_hosting PRIVATE
  RZ_HOSTING_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/hosting")
target_compile_options(unit_hosting PRIVATE -Wno-mismatched-new-delete)
target_link_libraries(unit_hosting PRIVATE rz_hosting GTest::gtest_main rz_warnings)
gtest_discover_tests(unit_hosting DISCOVERY_TIMEOUT 60)

# Against the real daemon binary.
add_executable(integration_hosting
  tests/integration/hosting_merge_test.cpp
  tests/integration/hosting_tunnel_test.cpp
  tests/integration/hosting_remove_limit_test.cpp
)
target_include_directories(integration_hosting PRIVATE tests)
target_compile_definitions(integration_hosting PRIVATE REZOZUD_BINARY="$<TARGET_FILE:rezozud>"
  RZ_HOSTING_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/hosting")
target_compile_options(integration_hosting PRIVATE -Wno-mismatched-new-delete)
target_link_libraries(integration_hosting PRIVATE rz_ws GTest::gtest_main rz_warnings)
add_dependencies(integration_hosting rezozud)
gtest_discover_tests(integration_hosting DISCOVERY_TIMEOUT 60)
