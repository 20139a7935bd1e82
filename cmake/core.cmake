# src/core: text and byte handling with no I/O: JSON, UTF-8, the clock, text
# scanning, the text of HTTP, the WebSocket frame codec.
add_library(rz_core STATIC
  src/core/json.cpp
  src/core/utf8.cpp
  src/core/clock.cpp
  src/core/log.cpp
  src/core/text_scan.cpp
  src/core/ws_codec.cpp
  src/core/sha1.cpp
  src/core/base64.cpp
  src/core/http_text.cpp
  src/core/byte_budget.cpp
)
target_include_directories(rz_core PUBLIC src)
target_link_libraries(rz_core PUBLIC nlohmann_json::nlohmann_json PRIVATE rz_warnings)
