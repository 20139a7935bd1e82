# src/queue: a connection's outgoing queue and the frames it holds, with the
# batched wake-ups of its writer; what the hub and the transport share.
add_library(rz_queue STATIC
  src/queue/coalesce_keys.cpp
  src/queue/outbox.cpp
  src/queue/wake_batch.cpp
)
target_link_libraries(rz_queue PUBLIC rz_core Threads::Threads PRIVATE rz_warnings)
