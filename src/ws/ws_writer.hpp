// The writer of one WebSocket connection: the only code that writes to its
// socket. It drains the connection's Outbox and sends each batch with one
// gathered write, in queue order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/outbox.hpp"
#include "ws/ws_connection.hpp"

namespace rz {

/// One drained batch laid out for a single gathered write: small frames are
/// copied into one buffer, large pre-encoded frames are written from the
/// shared frame itself; the order is kept and no frame is split.
class WsBatch {
public:
    /// Lays out a pong for `pong` (when given) and then `msgs`. A Close
    /// becomes a close frame (with `close_code` as its status when non-zero,
    /// else with the status and reason the Close carries, if any) and what
    /// follows it is left out; returns true when one was reached.
    /// The frames of `msgs` must outlive the write.
    bool build(const std::vector<OutMsg>& msgs, const std::optional<std::string>& pong, WsRole role,
               uint16_t close_code);
    /// Whether the last build() ended in the close's own status and reason,
    /// as a producer queued it (not a fault's status, nor a bare close).
    bool closes_with_queued_status() const { return queued_status_close_; }
    const std::vector<boost::asio::const_buffer>& buffers();
    /// Forgets the batch; gives back a scratch buffer grown large.
    void clear();
    /// Forgets the batch and gives back all its memory.
    void release();
    /// Drops the first `n` bytes (written already) from the batch.
    void consume(size_t n);
    bool empty() const { return pieces_.empty(); }
    void swap(WsBatch& other) noexcept;

private:
    struct Piece {
        const char* data;  // null: a range of scratch_
        size_t offset;
        size_t size;
    };
    void append_copy(std::string_view bytes);
    void append_frame(WsOpcode op, std::string_view payload, WsRole role);
    void extend_scratch(size_t off, size_t n);

    std::string scratch_;
    std::vector<Piece> pieces_;
    std::vector<boost::asio::const_buffer> bufs_;
    bool queued_status_close_ = false;
};

/// Writer of a WebSocket connection, either end (the client end masks its
/// frames, as the connection's role says). Ends after a Close (sent as an
/// empty close frame, or with the fault's status when the input was refused),
/// after a failed write, or when aborted. While it waits for the socket to
/// take a batch, an overflow of the Outbox ends the connection's reader, and
/// the close frame carries 1008. Runs on the connection's serial executor.
boost::asio::awaitable<void> run_ws_writer(std::shared_ptr<WsConnection> c,
                                           std::shared_ptr<Outbox> outbox);

/// Spawns the writer on the connection's serial executor.
void start_ws_writer(const std::shared_ptr<WsConnection>& c, std::shared_ptr<Outbox> outbox);

/// Waits until the writer has ended, for at most `limit`; true when it has.
/// Runs on the connection's serial executor.
boost::asio::awaitable<bool> wait_ws_writer(WsConnection& c, std::chrono::nanoseconds limit);

/// Stops the writer at once: what it has not written is lost and the
/// connection is dropped without a closing handshake. Runs on the serial executor.
void abort_ws_writer(WsConnection& c);

}  // namespace rz
