add_executable(unit_hub_b
  tests/unit/hub_b_record_update_test.cpp
  tests/unit/hub_b_source_dispatch_test.cpp
  tests/unit/hub_b_components_test.cpp
  tests/unit/hub_b_binary_relay_test.cpp
  tests/unit/hub_b_panel_roles_test.cpp
  tests/unit/hub_b_file_relay_test.cpp
)
target_link_libraries(unit_hub_b PRIVATE rz_server GTest::gtest_main rz_warnings)
gtest_discover_tests(unit_hub_b DISCOVERY_TIMEOUT 60)
