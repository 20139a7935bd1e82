# Fuzz targets (RZ_FUZZ=ON, clang with libFuzzer): every reader of untrusted
# bytes gets a libFuzzer entry point under tests/fuzz. The libraries they use
# are instrumented for coverage, AddressSanitizer and UndefinedBehaviorSanitizer.
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DRZ_FUZZ=ON -DRZ_TESTS=OFF
option(RZ_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(NOT RZ_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "RZ_FUZZ needs clang (libFuzzer); configure with CXX=clang++")
endif()

# clang 14 cannot emit the "function" check's prologue data for coroutine
# frames ("Cannot represent a difference across sections"), so it is left out.
set(RZ_FUZZ_SAN -fsanitize=address,undefined -fno-sanitize=function
                -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
foreach(lib rz_core rz_queue rz_hub rz_ws rz_server rz_hosting)
  target_compile_options(${lib} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link ${RZ_FUZZ_SAN}>)
endforeach()
# Executables defined after this point link the sanitizer runtimes too.
add_link_options(-fsanitize=address,undefined)

set(RZ_FUZZ_TARGETS "")
function(rz_fuzz_target name)
  add_executable(${name}_fuzz tests/fuzz/${name}_fuzz.cpp)
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer ${RZ_FUZZ_SAN})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer ${RZ_FUZZ_SAN})
  target_link_libraries(${name}_fuzz PRIVATE ${ARGN} rz_warnings)
  set(RZ_FUZZ_TARGETS ${RZ_FUZZ_TARGETS} ${name}_fuzz PARENT_SCOPE)
endfunction()

rz_fuzz_target(ws_frames rz_core)
rz_fuzz_target(binary_frames rz_hub)
rz_fuzz_target(merge_address rz_hub)
rz_fuzz_target(hub_messages rz_hub)
rz_fuzz_target(http_pieces rz_server)
rz_fuzz_target(http_request rz_server)
rz_fuzz_target(peer_reply rz_hosting)
rz_fuzz_target(tunnel_lines rz_hosting)

add_custom_target(fuzz_targets DEPENDS ${RZ_FUZZ_TARGETS})
