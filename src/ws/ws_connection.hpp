// One WebSocket connection shared by its reader and its writer. Its state is
// private to the two of them (and to the writer's wait and abort); both run
// as coroutines on the connection's serial executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ws_codec.hpp"
#include "queue/wake_batch.hpp"
#include "ws/writer_wakeup.hpp"

namespace rz {

class Outbox;
class WsBatch;
class ParkedWriters;
class ConnectionWaker;

enum class WsRead : uint8_t {
    Text,      // `payload` holds a whole text message (valid UTF-8)
    Binary,    // `payload` holds a whole binary message
    Closed,    // the peer sent a close frame or ended the stream
    Failed,    // a read error, a protocol fault (close code kept for the writer), or
               // an outbox that overflowed (close code 1008)
    TimedOut,  // no frame within the idle time-out, or a message that fell behind
               // the pace (close code 1008)
};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    /// Use make_ws_connection.
    WsConnection(boost::asio::any_io_executor exec, boost::asio::ip::tcp::socket socket,
                 WsRole role, WsLimits limits);
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    /// Runs the reader and the writer one at a time: the connection's loop
    /// itself when a single thread runs it, else a strand. Everything else
    /// done with the connection runs there too.
    const boost::asio::any_io_executor& executor() const { return serial_exec_; }
    /// The socket, for options set before the writer starts.
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    /// True once the writer has ended. On the serial executor.
    bool writer_done() const { return writer_done_; }

    /// Wakes the writer from any thread; the writer resumes on the serial executor.
    void wake_writer();
    /// How long the writer may wait on the socket without it taking a byte
    /// before the connection is dropped; set before the writer starts.
    void set_write_stall_timeout(std::chrono::nanoseconds t) { write_stall_timeout_ = t; }
    /// True once the writer gave up on a peer that took nothing for that long.
    bool write_stalled() const { return write_stalled_; }
    /// Stops the watchdog, then shuts the socket down and closes it.
    void close();

private:
    friend class ParkedWriters;
    friend class ConnectionWaker;
    friend std::shared_ptr<WsConnection> make_ws_connection(boost::asio::ip::tcp::socket, WsRole,
                                                            WsLimits, std::string_view,
                                                            boost::asio::any_io_executor);
    friend boost::asio::awaitable<WsRead> read_ws_message(WsConnection&, std::string&,
                                                          std::optional<std::chrono::nanoseconds>);
    friend boost::asio::awaitable<void> run_ws_writer(std::shared_ptr<WsConnection>,
                                                      std::shared_ptr<Outbox>);
    friend boost::asio::awaitable<bool> wait_ws_writer(WsConnection&, std::chrono::nanoseconds);
    friend void abort_ws_writer(WsConnection&);
    friend boost::asio::awaitable<void> close_ws_connection(WsConnection&);

    /// Hands a pong for `payload` to the writer and wakes it when it is parked.
    void queue_pong(std::string payload);
    /// What the Outbox calls to wake this writer; holds the connection weakly.
    std::shared_ptr<Waker> writer_waker();
    /// Starts the idle time-out anew; nothing means no time-out.
    void arm_deadline(std::optional<std::chrono::nanoseconds> idle);
    /// Notes when the message under way began and sets the deadline: the idle
    /// one, or the moment that message falls behind the pace when earlier.
    void update_deadline();
    void arm_watchdog();
    /// Writes what the socket did not take at once (ws_writer.cpp), piece
    /// by piece; fails when the socket fails or takes nothing for the stall
    /// time-out, watched by watch_write().
    boost::asio::awaitable<boost::system::error_code> write_waiting(WsBatch& batch);
    void watch_write(std::chrono::steady_clock::time_point at);
    /// The Outbox overflowed: the reader ends and the close frame says 1008.
    void end_overloaded();
    /// The writer has sent a close its producer queued with a status: the
    /// reader ends, and the peer's remaining input is drained before the
    /// socket closes, as after a fault.
    void end_after_close();

    // The reader and the writer both run as coroutines on `serial_exec_`, so
    // the fields below need no lock; the reader never writes to the socket
    // and hands pong replies to the writer.
    boost::asio::any_io_executor serial_exec_;
    // The event loop `serial_exec_` runs on, and whether a single thread runs it
    // (then its writers are woken together, in one hand-over).
    boost::asio::execution_context& loop_;
    const bool single_thread_loop_;
    boost::asio::ip::tcp::socket socket_;
    WsDecoder decoder_;
    WsRole role_;

    // Writer side.
    WriterWakeup wakeup_;
    boost::asio::steady_timer writer_end_;  // cancelled when the writer ends
    bool writer_done_ = false;
    bool aborted_ = false;
    std::optional<std::string> pong_;  // the latest ping still to be answered
    uint16_t close_code_ = 0;          // sent with the close frame after a fault
    bool overloaded_ = false;          // the Outbox overflowed
    bool close_sent_ = false;          // a close queued with a status went out
    // While a batch waits for the socket: when it last took bytes, and the
    // watch that drops the connection once it has taken none for too long.
    std::chrono::nanoseconds write_stall_timeout_ = std::chrono::seconds(60);
    std::chrono::steady_clock::time_point write_progress_{};
    // Made when a batch first waits for the socket: most connections never
    // need it, and each one's memory counts in a crowd.
    std::unique_ptr<boost::asio::steady_timer> write_watch_;
    boost::asio::cancellation_signal write_cancel_;
    bool write_waiting_ = false;
    bool write_stalled_ = false;

    // Reader side: the deadlines and the watchdog that enforces them.
    // `read_chunk_` is the size of the next plain read: small while the peer
    // sends little, so an idle connection holds almost no buffer.
    size_t read_chunk_;
    boost::asio::steady_timer watchdog_;
    boost::asio::cancellation_signal read_cancel_;
    std::chrono::steady_clock::time_point idle_deadline_{};
    bool has_idle_deadline_ = false;
    std::chrono::steady_clock::time_point message_start_{};  // first byte of the message under way
    bool message_started_ = false;
    std::chrono::steady_clock::time_point deadline_{};  // the earlier of the two
    bool has_deadline_ = false;
    bool pace_due_ = false;  // `deadline_` is the message's pace
    bool reading_ = false;
    bool watch_armed_ = false;
    std::chrono::steady_clock::time_point watch_at_{};  // when the armed wait fires
    uint64_t watch_gen_ = 0;  // a wait re-armed earlier leaves the older one without effect
    bool timed_out_ = false;

    ParkedWriters* parked_;  // the loop's list of its connections
};

/// Wraps an open socket. `leftover` holds bytes already read past the
/// handshake; they are decoded before anything else. `exec` is the serial
/// executor on which the reader runs and the writer will run (a task that
/// is already on one passes co_await this_coro::executor); empty: the one
/// serial_executor() gives for the socket's executor.
std::shared_ptr<WsConnection> make_ws_connection(boost::asio::ip::tcp::socket socket, WsRole role,
                                                 WsLimits limits, std::string_view leftover = {},
                                                 boost::asio::any_io_executor exec = {});

/// Reads the next data message. Every frame of any kind re-arms the idle
/// time-out; pings are answered through the writer. A message still
/// incomplete kInputPaceGrace after its first byte must keep the pace of
/// core/input_pace.hpp, or the read ends (TimedOut). A large buffer that
/// `payload` still holds from the message before is given back first. Must
/// run on the connection's serial executor; `c` must outlive the call.
boost::asio::awaitable<WsRead> read_ws_message(WsConnection& c, std::string& payload,
                                               std::optional<std::chrono::nanoseconds> idle);

/// Closes the connection once its writer is done. After refused input, our
/// end of the stream is shut first and what the peer still sends is read and
/// dropped for a moment (bounded in time and bytes), so that it gets the
/// close frame and the end of the stream rather than a reset. Must run on the
/// connection's serial executor; `c` must outlive the call.
boost::asio::awaitable<void> close_ws_connection(WsConnection& c);

}  // namespace rz
