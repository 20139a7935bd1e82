# Reliability: the soak program, run by hand through bench/soak.sh (the
# integration tests with slow, hostile and crashing parties are in tests.cmake).
add_executable(soak bench/soak.cpp)
target_link_libraries(soak PRIVATE rz_ws rz_warnings)
# GCC 12 misreports the coroutine frames' own operator delete as mismatched.
target_compile_options(soak PRIVATE -Wno-mismatched-new-delete)
