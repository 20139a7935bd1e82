add_executable(unit_base
  tests/unit/json_test.cpp
  tests/unit/core_text_test.cpp
  tests/unit/core_budget_test.cpp
  tests/unit/outbox_test.cpp
  tests/unit/ledger_test.cpp
)
target_link_libraries(unit_base PRIVATE rz_hub GTest::gtest_main rz_warnings)
gtest_discover_tests(unit_base DISCOVERY_TIMEOUT 60)
