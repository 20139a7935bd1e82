// One WebSocket connection shared by its reader and its writer. Both run as
// coroutines on the connection's serial executor, so the fields below need no lock;
// the reader never writes to the socket and hands pong replies to the writer.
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

#include "core/ws_codec.hpp"

namespace rz {

class ParkedWriters;

class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    /// Use make_ws_connection.
    WsConnection(boost::asio::any_io_executor exec, boost::asio::ip::tcp::socket socket,
                 WsRole role, WsLimits limits);
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    /// Runs the reader and the writer one at a time: the connection's loop
    /// itself when a single thread runs it, else a strand.
    boost::asio::any_io_executor serial_exec;
    // The event loop `serial_exec` runs on, and whether a single thread runs it
    // (then its writers are woken together, in one hand-over).
    boost::asio::execution_context& loop;
    const bool single_thread_loop;
    boost::asio::ip::tcp::socket socket;
    WsDecoder decoder;
    WsRole role;

    // Writer side, touched only on the serial executor. While the writer waits for
    // work, `writer_wait` holds its resumption; a wake-up given while it is
    // busy is kept in `wake_pending` for its next wait.
    using WriterWait = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    WriterWait writer_wait;
    bool wake_pending = false;
    boost::asio::steady_timer writer_end;  // cancelled when the writer ends
    bool writer_waiting = false;
    bool writer_done = false;
    bool aborted = false;
    std::optional<std::string> pong;  // the latest ping still to be answered
    uint16_t close_code = 0;          // sent with the close frame after a fault

    // Reader side: the idle deadline and the watchdog that enforces it.
    // `read_chunk` is the size of the next plain read: small while the peer
    // sends little, so an idle connection holds almost no buffer.
    size_t read_chunk;
    boost::asio::steady_timer watchdog;
    boost::asio::cancellation_signal read_cancel;
    std::chrono::steady_clock::time_point deadline{};
    bool has_deadline = false;
    bool reading = false;
    bool watch_armed = false;
    bool timed_out = false;

    /// Hands a pong for `payload` to the writer and wakes it.
    void queue_pong(std::string payload);
    /// Wakes the writer from any thread; the writer resumes on the serial executor.
    void wake_writer();
    /// On the serial executor: resumes the waiting writer at once (with `ec`), or
    /// keeps the wake-up for its next wait.
    void resume_writer(boost::system::error_code ec = {});
    /// Starts the idle time-out anew; nothing means no time-out.
    void arm_deadline(std::optional<std::chrono::nanoseconds> idle);
    void arm_watchdog();
    /// Stops the watchdog, then shuts the socket down and closes it.
    void close();

private:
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

enum class WsRead : uint8_t {
    Text,      // `payload` holds a whole text message (valid UTF-8)
    Binary,    // `payload` holds a whole binary message
    Closed,    // the peer sent a close frame or ended the stream
    Failed,    // a read error or a protocol fault (close_code says which)
    TimedOut,  // no frame within the idle time-out
};

/// Reads the next data message. Every frame of any kind re-arms the idle
/// time-out; pings are answered through the writer. Must run on the
/// connection's serial executor; `c` must outlive the call.
boost::asio::awaitable<WsRead> read_ws_message(WsConnection& c, std::string& payload,
                                               std::optional<std::chrono::nanoseconds> idle);

}  // namespace rz
