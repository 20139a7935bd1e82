// One connection's outgoing queue. Any task pushes; only the connection's
// writer drains. From 64 pending messages on, a newer message with the same
// coalescing key (given by its producer, coalesce_keys.hpp: an "update" of a
// panel, a stream frame of the same kind and name, the presence list)
// replaces the older one still waiting, keeping its place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "queue/wake_batch.hpp"

namespace rz {

enum class MsgKind : uint8_t { Text, Binary, Close };

/// One outgoing WebSocket message, encoded once as a server frame (by the
/// codec) and shared by every queue it is pushed to.
class Frame {
public:
    /// With the coalescing key its producer gives (none when empty).
    Frame(MsgKind kind, std::string_view payload, std::string coalesce_key = {});
    /// Takes a server frame its producer laid out itself (header of
    /// `header_len` bytes, then the payload), so that a large payload is
    /// not copied again. Its producer bounds what such frames hold (the
    /// upload budget), so they do not count toward a queue's limit.
    Frame(MsgKind kind, std::string wire, size_t header_len);

    MsgKind kind() const { return kind_; }
    /// Laid out by its producer, which bounds its memory itself.
    bool bounded_by_producer() const { return bounded_by_producer_; }
    /// The server-side frame: header followed by the payload.
    std::string_view wire() const { return bytes_; }
    std::string_view payload() const {
        return std::string_view(bytes_).substr(header_len_);
    }
    /// The coalescing key its producer gave; nullptr when it has none.
    const std::string* coalesce_key() const { return key_.empty() ? nullptr : &key_; }

private:
    MsgKind kind_;
    uint8_t header_len_;
    bool bounded_by_producer_ = false;
    std::string bytes_;
    std::string key_;
};

/// One queued item: a text or binary message, or the close marker.
struct OutMsg {
    MsgKind kind = MsgKind::Close;
    std::shared_ptr<const Frame> frame;  // for Close: its status and reason, or null

    /// With the coalescing key its producer gives (none when empty).
    static OutMsg text(std::string_view payload, std::string coalesce_key = {});
    static OutMsg binary(std::string_view payload, std::string coalesce_key = {});
    static OutMsg close();
    /// A close whose frame carries `code` and `reason` (valid UTF-8, at most
    /// 123 bytes).
    static OutMsg close(uint16_t code, std::string_view reason);
    /// A message built once and shared (fan-out).
    static OutMsg shared(std::shared_ptr<const Frame> frame);

    std::string_view payload() const { return frame ? frame->payload() : std::string_view(); }
};

/// A message that replaces an older one with the same key (when not empty)
/// still waiting.
std::shared_ptr<const Frame> make_text_frame(std::string_view payload, std::string coalesce_key = {});
std::shared_ptr<const Frame> make_binary_frame(std::string_view payload,
                                               std::string coalesce_key = {});

/// What may wait in a connection's queue, in wire bytes, while its writer
/// waits on a socket that takes no more (besides the batch it is writing).
/// Past it the queue overflows and the connection is closed.
inline constexpr uint64_t kOutboxLimit = uint64_t{64} << 20;
/// What a writer takes off its queue at a time, in wire bytes (or the one
/// message first in line, when that alone is larger). A writer kept from
/// running while its queue grew so never holds a second queue's worth in
/// its batch on top of what the limit lets wait.
inline constexpr uint64_t kWriterBatchBytes = uint64_t{4} << 20;

class Outbox {
public:
    /// Queues a message; never blocks on the connection, never fails. After
    /// an overflow only the close marker is still queued. The writer's
    /// wake-up, if one is due, goes to `wakes` when given, else happens now.
    void push(OutMsg msg, WakeBatch* wakes = nullptr);

    /// Takes every pending message in sending order and forgets every key.
    std::vector<OutMsg> drain();

    /// Writer side: moves into `out` the messages first in line, up to
    /// kWriterBatchBytes (taking the queue's storage when all of it fits and
    /// `out` is empty, so that the two vectors trade places and a steady flow
    /// allocates nothing); when nothing is pending, marks the
    /// writer as waiting (so that the next push calls the waker) and returns
    /// false. Done under one lock hold, so no wake-up can be lost.
    bool drain_or_wait(std::vector<OutMsg>& out);

    /// Installs what wakes the waiting writer (called without the queue's
    /// lock held). Null uninstalls it.
    void set_waker(std::shared_ptr<Waker> waker);

    /// Writer side: whether the writer waits for the socket to take a batch.
    /// While it does, a push that leaves more than kOutboxLimit bytes
    /// waiting overflows the queue. Takes no lock: the writer calls it
    /// around every write that has to wait.
    void set_writer_blocked(bool blocked) { writer_blocked_.store(blocked, std::memory_order_relaxed); }
    /// Installs the function called once when the queue overflows (without
    /// the queue's lock, maybe under the State lock: it must only hand the
    /// news over). An empty function uninstalls it.
    void set_overflow_handler(std::function<void()> handler);
    /// True once the queue has overflowed: what was waiting is dropped and
    /// the connection is to be closed (status 1008).
    bool overflowed() const;
    /// True once a close with a status has been queued: its producer ends
    /// the connection, whose further messages are not to be handled, and
    /// nothing pushed later is kept but the close marker. Takes no lock.
    bool closing() const { return closing_.load(std::memory_order_relaxed); }

    size_t pending_count() const;
    /// Wire bytes of the messages waiting.
    uint64_t pending_bytes() const;
    uint64_t next_seq() const;

private:
    void overflow_locked(std::function<void()>& notify);

    mutable std::mutex mu_;
    std::unordered_map<std::string, uint64_t> coalesce_keys_;
    // Sequence numbers base_seq_ .. next_seq_-1. A vector rather than a
    // deque: the writer takes it whole by swapping, and an empty one holds
    // no memory.
    std::vector<OutMsg> pending_;
    uint64_t base_seq_ = 0;
    uint64_t next_seq_ = 0;
    uint64_t pending_bytes_ = 0;
    bool waiting_ = false;
    bool overflowed_ = false;
    std::atomic<bool> writer_blocked_{false};
    std::atomic<bool> closing_{false};
    std::shared_ptr<Waker> waker_;
    std::function<void()> overflow_handler_;
    // The queue an overflow dropped, freed by the writer or with the Outbox
    // rather than by the producer, who may hold the State lock.
    std::vector<OutMsg> dropped_;
};

std::shared_ptr<Outbox> new_outbox();
void push_outbox(const std::shared_ptr<Outbox>& outbox, OutMsg msg);

/// Parses a binary frame's name: at least 2 bytes, the name inside the frame
/// and valid UTF-8. Nothing when it does not parse.
std::optional<std::string_view> parse_frame_name(std::string_view frame);


}  // namespace rz
