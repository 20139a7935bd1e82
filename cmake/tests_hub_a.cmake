add_executable(unit_hub_a
  tests/unit/hub_a_registry_test.cpp
  tests/unit/hub_a_presence_test.cpp
  tests/unit/hub_a_canvas_test.cpp
  tests/unit/hub_a_dispatch_test.cpp
  tests/unit/hub_a_merge_test.cpp
)
target_link_libraries(unit_hub_a PRIVATE rz_hub GTest::gtest_main rz_warnings)
gtest_discover_tests(unit_hub_a DISCOVERY_TIMEOUT 60)
