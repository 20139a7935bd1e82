# src/server: the front door: configuration, start-up, HTTP serving and routing, login,
# the small endpoints, the WebSocket upgrade and the embedded web client.

# The client tree and templates document are embedded at every build; the
# generated files change only when the embedded content does.
set(RZ_EMBED_ASM ${CMAKE_BINARY_DIR}/generated/web_assets.s)
set(RZ_EMBED_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
set(RZ_EMBED_ARGS
  -DWEB_DIR=${CMAKE_SOURCE_DIR}/web-client
  -DTEMPLATES_FILE=${CMAKE_SOURCE_DIR}/templates/component_templates.json
  -DOUT_ASM=${RZ_EMBED_ASM}
  -DOUT_CPP=${RZ_EMBED_CPP}
  -P ${CMAKE_SOURCE_DIR}/cmake/embed_tree.cmake)
# Configure time: the files exist before the first build.
execute_process(COMMAND ${CMAKE_COMMAND} ${RZ_EMBED_ARGS})
add_custom_target(rz_embed_scan
  COMMAND ${CMAKE_COMMAND} ${RZ_EMBED_ARGS}
  BYPRODUCTS ${RZ_EMBED_ASM} ${RZ_EMBED_CPP}
  COMMENT "Scanning the web client for embedding"
  VERBATIM)
set_source_files_properties(${RZ_EMBED_ASM} ${RZ_EMBED_CPP} PROPERTIES GENERATED TRUE)

add_library(rz_embedded STATIC ${RZ_EMBED_ASM} ${RZ_EMBED_CPP})
target_include_directories(rz_embedded PUBLIC src)
add_dependencies(rz_embedded rz_embed_scan)

add_library(rz_server STATIC
  src/server/config.cpp
  src/server/http_types.cpp
  src/server/session_check.cpp
  src/server/ws_session.cpp
  src/server/read_loop.cpp
  src/server/presence_flush.cpp
  src/server/event_loops.cpp
  src/server/startup.cpp
  src/server/router.cpp
  src/server/http_listener.cpp
  src/server/http_server.cpp
  src/server/auth.cpp
  src/server/static_files.cpp
  src/server/endpoints.cpp
  src/server/ws_upgrade.cpp
  src/server/request_guard.cpp
  src/server/file_transfer.cpp
)
target_link_libraries(rz_server PUBLIC rz_hub rz_ws rz_embedded PRIVATE rz_warnings)
