# src/hosting: hosting and federation: host commands, LAN server, tunnel, merge join, peer links.
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS filesystem)
add_library(rz_hosting STATIC
  src/hosting/hooks.cpp
  src/hosting/peer_http.cpp
  src/hosting/lan_address.cpp
  src/hosting/lan_server.cpp
  src/hosting/tunnel.cpp
  src/hosting/host_command.cpp
  src/hosting/merge_join.cpp
  src/hosting/peer_link.cpp
)
target_link_libraries(rz_hosting PUBLIC rz_server Boost::filesystem PRIVATE rz_warnings)
# GCC 12 misreports the coroutine frames' own operator delete as mismatched.
target_compile_options(rz_hosting PRIVATE -Wno-mismatched-new-delete)
