# src/ws: the WebSocket transport over Asio: a connection, its writer, the
# client handshake, the connection loops' executor; Asio and Beast compiled once.
add_library(rz_ws STATIC
  src/ws/asio_impl.cpp
  src/ws/loop_executor.cpp
  src/ws/ws_connection.cpp
  src/ws/ws_writer.cpp
  src/ws/ws_client.cpp
)
target_compile_definitions(rz_ws PUBLIC BOOST_ASIO_SEPARATE_COMPILATION
                                        BOOST_BEAST_SEPARATE_COMPILATION
                                        BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(rz_ws PUBLIC rz_queue Boost::headers Boost::system Threads::Threads
                            PRIVATE rz_warnings)
