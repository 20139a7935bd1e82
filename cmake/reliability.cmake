# Reliability: the soak program (run by hand through bench/soak.sh) and the
# integration tests with slow, hostile and crashing parties.
if(TARGET rz_ws)
  add_executable(soak bench/soak.cpp)
  target_link_libraries(soak PRIVATE rz_ws rz_warnings)
  # GCC 12 misreports the coroutine frames' own operator delete as mismatched.
  target_compile_options(soak PRIVATE -Wno-mismatched-new-delete)
endif()

if(RZ_TESTS AND TARGET rezozud)
  add_executable(integration_reliability
    tests/integration/reliability_federation_test.cpp
    tests/integration/reliability_hostile_client_test.cpp
    tests/integration/reliability_ledger_crash_test.cpp
    tests/integration/reliability_security_test.cpp
    tests/integration/reliability_panel_roles_test.cpp
    tests/integration/reliability_front_door_test.cpp
    tests/integration/reliability_connection_flood_test.cpp
    tests/integration/reliability_ws_limits_test.cpp
    tests/integration/reliability_crowd_test.cpp
    tests/integration/reliability_uploads_test.cpp
  )
  if(RZ_SANITIZE OR RZ_TSAN)
    # Sanitizers keep freed memory in quarantine: resident size is no measure there.
    target_compile_definitions(integration_reliability PRIVATE RZ_SANITIZED=1)
  endif()
  target_include_directories(integration_reliability PRIVATE tests)
  target_compile_definitions(integration_reliability PRIVATE REZOZUD_BINARY="$<TARGET_FILE:rezozud>")
  target_link_libraries(integration_reliability PRIVATE rz_ws SQLite::SQLite3 GTest::gtest_main rz_warnings)
  add_dependencies(integration_reliability rezozud)
  gtest_discover_tests(integration_reliability DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
