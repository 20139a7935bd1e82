# Hosting and federation: host commands, LAN server, tunnel, merge join, peer links.
add_library(rz_hosting STATIC
  src/hosting/hooks.cpp
)
target_link_libraries(rz_hosting PUBLIC rz_hub rz_ws PRIVATE rz_warnings)
if(TARGET rz_server)
  target_link_libraries(rz_hosting PUBLIC rz_server)
endif()
